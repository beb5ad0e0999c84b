// One object of T per process, built on first access (thread-safe; a second
// caller waits for the first) and destroyed at process exit.
#pragma once

namespace kwq {

template <typename T>
class SingletonBase {
public:
    static T& getInstance() {
        static T instance;
        return instance;
    }

    SingletonBase(const SingletonBase&) = delete;
    SingletonBase& operator=(const SingletonBase&) = delete;

protected:
    SingletonBase() = default;
    ~SingletonBase() = default;
};

}  // namespace kwq
