// A private temporary folder for unit tests, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/quorvel-unit-XXXXXX";
        // mkdtemp writes the final name into the array it is given, so a string literal would not
        // do.
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports failure without throwing, as an exception leaving a
        // destructor would end the program.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // The folder must exist already; older content is replaced. The unnamed stream closes at the
    // end of its statement, so the file is complete on return.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::string path_;
};

// Sets an environment variable for one scope and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        // Copied at once, as setenv may invalidate the pointer from getenv.
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    // Tells a variable that was unset from one set to an empty value.
    bool had_ = false;
};
