// Keeps an exit() that does not come from main's orderly end from running the
// static destructors while threads that serve requests are still running.
//
// A library that gives up calls exit() from whatever thread it runs on (the
// OpenMP runtime does when it cannot start a thread of its compute team). The
// static destructors that exit() runs would then free data that worker threads
// are still reading (chat templates, tables of the libraries), and the last
// seconds of the process would be spent in undefined behaviour. Once armed,
// such an exit leaves at once through _exit: the message the library printed
// stays, nothing is destroyed under a live thread.
//
// What is caught: an exit() from the thread that armed the guard (the main
// thread, which decodes), before any destructor or handler runs, with status 1;
// an exit() from any other thread before every static destructor and handler
// registered before arm_exit_guard, with its own status. Process-wide by
// nature (exit() is): main arms it once and disarms it once.
#pragma once

// From here on an exit() leaves at once (see above). Called by main on its own
// thread once the threads that serve requests may exist.
void arm_exit_guard();

// main's orderly end, after every thread it started was joined: exit() and a
// return from main run the destructors as usual.
void disarm_exit_guard();
