// An environment variable set (or removed) for the lifetime of an object, for tests that point
// the program at private folders (XDG_CONFIG_HOME, TMPDIR, HOME).
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

namespace kel::test {

// Sets `name` to `value`, or removes it when `value` is nullopt; the destructor puts back what
// was there before (the old value, or no variable). `name` must outlive the object (a string
// literal). Changing the variable again while the object lives is fine: the destructor still
// restores the value from before the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<QByteArray> value) : name_(name) {
        if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<QByteArray> old_;
};

}  // namespace kel::test
