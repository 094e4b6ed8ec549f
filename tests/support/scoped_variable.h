/*
 * Saves the variable's state, applies the new one and restores the saved one on destruction; unset
 * and empty stay distinct.
 */
#pragma once
// An environment variable set (or removed) for the lifetime of the value.

#include <cstdlib>
#include <optional>
#include <string>

namespace qm::testing {

class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Kept as a bare pointer and used again by the destructor, so the name must outlive the
    // object.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace qm::testing
