#pragma once
// Writing the IAM state after changes, and answering the requests that made
// them once the write that holds their change has returned.
//
// The saver's thread ("velto_iam_save") calls the application's
// state-changed callback without the module lock, so the callback may call
// vm_iam_dump_state. The changes made since the last write's state was taken
// wait for the next write together: one write holds all of them and each is
// answered after it. Writes are bounded for the whole device (a burst, then
// one per interval), so a flood of changes from any number of requesters
// delays the answers and never writes more often.
//
// Nothing waits for a write: requests, changes included, run while one is
// in flight, and the request of a change stays here until its write
// returned. A change made while a write runs belongs to that write until
// its callback has taken its copy of the state (its first
// vm_iam_dump_state; a second in the same call is refused); after that it
// is of the next group, whose first change keeps a copy of the
// state as it was, which is the state the write holds. A failed write takes
// back what it held and what was built on it: the state goes back to what
// it was before the first change of its group, the server connect tokens
// registered since are taken back, and every request of that group and of
// the next is answered 5.00. So nothing answered as kept is lost, and
// nothing answered as kept is unsaved. (When no copy of the state before a
// group could be kept, its failed write undoes nothing: its requests are
// answered 5.00 and the changes stay, unsaved, for the next write.)
// Requests that only read see a change as soon as it is made. The friendly
// name is published over mDNS once a write holding it has succeeded.

#include "vm_iam_token_bucket.h"

#include <util/vu_llist.h>

#include <stdbool.h>

#define VM_IAM_SAVE_BURST 10
#define VM_IAM_SAVE_INTERVAL_MS 500

struct vm_iam;
struct vm_iam_state;
struct velto_device_thread;
struct velto_device_condition;

// A request waiting for the write that holds its change. `done` is called
// once, on the saver's thread without the module lock, with whether the
// write succeeded.
struct vm_iam_save_waiter {
    struct vu_llist_node node;
    void (*done)(struct vm_iam_save_waiter* waiter, bool saved);
};

struct vm_iam_saver {
    struct velto_device_thread* thread;
    struct velto_device_condition* wake;  // the thread waits on it for changes and for its next turn
    // The next group: changes that wait for a write not begun yet.
    bool changed;
    struct vm_iam_state* before;  // the state before the first of them; NULL: it could not be kept
    struct vu_llist waiters;
    // The group of the write in flight.
    bool writing;
    bool taken;  // its callback has taken its copy of the state
    struct vm_iam_state* writingBefore;  // as `before`
    struct vu_llist writingWaiters;
    bool stopping;
    struct vm_iam_token_bucket pace;
};

enum vm_iam_keep_result {
    VM_IAM_KEPT_NOTHING = 0,   // the request changed nothing
    VM_IAM_KEPT_AT_ONCE = 1,   // no callback is installed: the change is kept and nothing is written
    VM_IAM_KEPT_FOR_WRITE = 2, // the waiter is answered after the write
};

// vm_iam_init and vm_iam_deinit. The stop writes the changes that wait and
// answers their requests, then ends the thread; the device is stopped first,
// so no request arrives after it.
bool vm_iam_saver_start(struct vm_iam* iam);
void vm_iam_saver_stop(struct vm_iam* iam);

// The rest under the module lock.

// A copy of the state for vm_iam_dump_state, or NULL. The first copy that
// the callback of the write in flight takes on its own thread is the
// write's: the changes made so far are in that write. A second one in the
// same call is refused (NULL, logged), so that a write never answers for
// changes that the copy it saved does not hold.
struct vm_iam_state* vm_iam_saver_copy_state(struct vm_iam* iam);
// From the request frame. Whether a request that may change the state must
// bring a copy of the state as it is (none when changes already wait for
// the next write: their copy is older).
bool vm_iam_saver_needs_copy(struct vm_iam* iam);
// After a request ran: takes `before` (the copy, or NULL) and, when the
// request changed the state, queues the waiter for the next write.
enum vm_iam_keep_result vm_iam_saver_keep(struct vm_iam* iam, struct vm_iam_state* before,
                                          struct vm_iam_save_waiter* waiter);
