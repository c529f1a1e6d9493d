#pragma once
// The state of the call a thread is working for. The submitting thread sets it for the
// length of a call; the pool installs the submitter's context on each thread for as
// long as that thread runs a block of the submitter's loop (see parallel.h), so code
// deep inside a kernel reaches its own call's state without a process-wide global.
// What the pointer refers to is up to the caller (the renderer keeps a RenderStatus
// there); core code only carries it.

// The context of the running call, or null outside any.
void* current_task_context();
void set_current_task_context(void* context);

// Sets the context for a scope and restores the previous one when it ends.
class TaskContextScope {
public:
    explicit TaskContextScope(void* context) : saved_(current_task_context()) {
        set_current_task_context(context);
    }
    ~TaskContextScope() { set_current_task_context(saved_); }
    TaskContextScope(const TaskContextScope&) = delete;
    TaskContextScope& operator=(const TaskContextScope&) = delete;

private:
    void* saved_;
};
