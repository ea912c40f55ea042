// Running a coroutine to its end from code that is not a coroutine itself.
//
// WaitFor starts (or goes on with) a task and runs the thread's event loop in a nested loop
// until the task has finished, then returns its result or rethrows what it threw. It is for
// tests and for the program's outermost callers, never for the dialogues themselves: those
// co_await each other, so that no nested loop stands between two waits.
//
// A rule for every co_await in this program: no lambda whose captures need destroying (a
// shared_ptr, a QString or a std::function by value) is made inside a co_await expression,
// neither as an argument nor converted into a std::function argument. GCC 12 destroys such
// a temporary twice (a double free). Make it a named variable first and pass that; lambdas
// that capture only references, pointers and numbers are safe (see kel::CoAwaitSafe).
#pragma once

#include <QEventLoop>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

namespace kel {

// True for a callable that may be made inside a co_await expression (the rule above).
template <typename Callable>
inline constexpr bool CoAwaitSafe = std::is_trivially_destructible_v<Callable>;

template <typename T>
T WaitFor(QCoro::Task<T> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    using Stored = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    Stored result{};
    auto run = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    QCoro::Task<void> runner = run();
    while (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kel
