// Session start and stop. The start takes the snapshot: the file system on the device is
// flushed and frozen, and while nothing can write through it the disk is hooked, the session
// listed and its change tracking started; after the thaw the snapshot device is made. Raw
// writes are not held by the freeze: the listing waits for those that decided without the
// session until they are on the disk (session_start_sem, cow_request.h). The stop
// takes the snapshot device and the session's own hook away, tells the IO threads to finish,
// waits until no request or thread uses the session and releases its backing file; unlinking
// and freeing the session are left to the caller.
//
// Start and stop run in the control commands' process context with workLock held, and sleep.
#pragma once

#include <ctime>

struct cow_session;

// diff = end - start, the nanoseconds borrowing one second when they come out negative.
void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *timeDiff);

// 0: started, listed, counted in session_count, clone_id its snapshot device; 1: failed, logged.
// A failure after the freeze leaves the device thawed and the session unlisted; a hook or
// change tracking it put in place stays for the stop to settle.
int start_cow_session(struct cow_session *cs);
// 0, or 1 when a step failed (logged); the stop still goes on to its end. Raises sd, destroys
// the snapshot device, gives back the hook when the session holds it itself, stops the IO
// threads, waits for the user count to reach 0 and fails whatever was left queued for them,
// closes the backing file. A change-tracking record that never started is the session's alone
// and is released here too. The session stays listed if it was.
int stop_cow_session(struct cow_session *cs);

// The caller holds workLock or session_list_lock.
int get_cow_session_count(void);
// stop_cow_session on each listed session in list order. The caller holds workLock.
void stop_all_cow_sessions(void);
