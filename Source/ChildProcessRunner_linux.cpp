/*
 * Starts a program with posix_spawnp and polls it about every five milliseconds until it ends, the
 * caller asks to stop or the time limit passes. SpawnSetup has to be prepared before the start,
 * since it carries the child's group, signal and descriptor settings into the spawn call. Once the
 * child runs, either hasEnded collects its exit status or killAndReap kills and collects it, so
 * that no zombie process stays.
 */
#include "ChildProcessRunner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace rack
{
namespace
{
// Owns the spawn attributes and file actions for the length of one start.
struct SpawnSetup
{
    SpawnSetup()
    {
        posix_spawn_file_actions_init (&actions);
        posix_spawnattr_init (&attributes);
    }

    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attributes);
    }

    // Stops at the first call that fails, and run then reports notStarted. File actions are
    // carried out in the order added: descriptors 0 to 2 are opened on /dev/null, then those from
    // 3 up are closed.
    bool prepare()
    {
        sigset_t none, all;
        sigemptyset (&none);
        sigfillset (&all);

        // A group of its own, so that a kill reaches whatever the program started in turn; signal
        // mask and dispositions back to the defaults whatever this process set for itself.
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

        return posix_spawnattr_setflags (&attributes, flags) == 0
            && posix_spawnattr_setpgroup (&attributes, 0) == 0
            && posix_spawnattr_setsigmask (&attributes, &none) == 0
            && posix_spawnattr_setsigdefault (&attributes, &all) == 0
            && posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
            && posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0
            && posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0
            && posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1) == 0;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Waits for `pid` without blocking: true once it has ended, with its status in `status`.
bool hasEnded (pid_t pid, int& status)
{
    for (;;)
    {
        // A result of 0 means that the child still runs. EINTR tries again; another error, such as
        // ECHILD, ends the polling.
        const auto result = waitpid (pid, &status, WNOHANG);
        if (result == pid)
            return true;
        if (result == 0)
            return false;
        if (errno != EINTR)
        {
            status = -1; // not ours to wait for any more: count it as ended abnormally
            return true;
        }
    }
}

// Meant for a child not yet collected: until then its pid cannot be reused, so neither signal can
// reach an unrelated process.
void killAndReap (pid_t pid)
{
    ::kill (-pid, SIGKILL);
    ::kill (pid, SIGKILL);
    int status = 0;
    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}
} // namespace

ChildProcessRunner::Result ChildProcessRunner::run (const juce::StringArray& arguments, int timeLimitMs,
                                                    const std::function<bool()>& shouldStop)
{
    Result result;
    if (arguments.isEmpty() || arguments[0].isEmpty())
        return result;

    std::vector<std::string> texts;
    for (auto& argument : arguments)
        texts.push_back (argument.toStdString());
    // Pointers are taken once texts is complete, because a growing vector moves its strings and
    // would leave earlier pointers dangling.
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    SpawnSetup setup;
    if (! setup.prepare())
        return result;

    pid_t pid = 0;
    if (posix_spawnp (&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ) != 0)
        return result;

    using Clock = std::chrono::steady_clock;
    // A limit of 0 or less still allows one poll before the child is killed as timedOut.
    const auto deadline = Clock::now() + std::chrono::milliseconds (juce::jmax (0, timeLimitMs));

    for (;;)
    {
        int status = 0;
        if (hasEnded (pid, status))
        {
            // A program that exits with 3 yields exitCode 3; the -1 from hasEnded counts as
            // signalled.
            if (status != -1 && WIFEXITED (status))
            {
                result.outcome = Outcome::exited;
                result.exitCode = WEXITSTATUS (status);
            }
            else
            {
                result.outcome = Outcome::signalled;
            }
            return result;
        }

        if (shouldStop && shouldStop())
        {
            killAndReap (pid);
            result.outcome = Outcome::stopped;
            return result;
        }

        if (Clock::now() >= deadline)
        {
            killAndReap (pid);
            result.outcome = Outcome::timedOut;
            return result;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}
} // namespace rack
