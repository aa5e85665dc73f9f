// The request that tells the master QEV about a task's resource requirement
// (request 11), which QEV checks before the task lists keep a remote entry.
// Users: the task lists (through their registration point) and the DOK client.
#pragma once

// Room of the request's text: at most taskTextSize - 1 characters.
inline constexpr int taskTextSize = 512;

// Reads the configuration environment, then sends `text` (one blank for null)
// to the master QEV over UDP in request 11; the reply has no body. 0 when QEV
// accepts it, else -1 with zrerrno set (the request's error; 1 for a text of
// taskTextSize characters or more, which is not sent).
int sendQevTask_(const char* text);
