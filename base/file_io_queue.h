#pragma once

// The process's one queue for writing the library's own files.
//
// Work queued here runs one block at a time, in the order queued, at
// background priority, off the main thread; two blocks never overlap, so
// writers of one file need no lock among themselves. Each block runs inside a
// background-task grant of the shared platform::Application, so moving to
// the background does not cut a write short.
//
//   QVTScheduleFileIOBlock([data, path] { writeAtomically(data, path); });
//   bool drained = QVTWaitForFileIOQueueWithTimeout(2.0);
//
// Threading: both functions may be called from any thread. The wait is on
// every block queued so far and any queued while waiting; called from inside
// a queued block it waits for itself and answers false at the time-out.

#include <functional>

// Queues `block` (which must not be empty); never waits.
void QVTScheduleFileIOBlock(std::function<void()> block);

// Waits until every queued block has finished (true) or the time-out, in
// seconds truncated to whole milliseconds, has passed (false).
bool QVTWaitForFileIOQueueWithTimeout(double timeout);
