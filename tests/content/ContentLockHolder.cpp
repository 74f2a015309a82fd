// Stands in for another process that installs the same content: takes the named cross-process
// lock, says "locked" on standard output and holds the lock until it is killed (two minutes at
// most, so that nothing is left behind by a test that crashed).
#include <juce_core/juce_core.h>

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc < 2)
        return 2;

    juce::InterProcessLock lock (argv[1]);
    if (! lock.enter (0))
    {
        std::puts ("busy");
        return 1;
    }

    std::puts ("locked");
    std::fflush (stdout);
    juce::Thread::sleep (120000);
    lock.exit();
    return 0;
}
