// Which thread a hosted effect's plug-in is being called on.
#pragma once

namespace rack
{
/** True on a thread while it is inside `WclapNode::processBlock` (the plug-in's audio thread). */
extern thread_local bool onAudioThread;
} // namespace rack
