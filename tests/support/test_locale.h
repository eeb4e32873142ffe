#pragma once
// Runs a test under a named locale (LC_ALL), as a user's desktop would set it
// from LANG, whether or not the machine has that locale generated. One that
// is missing is built once with `localedef` (package `locales`) into the
// build tree and found there through LOCPATH; a normal user can do that.
//
// The locales worth trying: decimal comma (de_DE, fr_FR, ru_RU), dotless i
// in case folding (tr_TR), other digits (ar_EG).
//
// Thread safety: none. setlocale acts on the whole process: switch before
// any thread that formats text is started, and back after it has stopped.

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef TREVASK_TEST_LOCALE_DIR
#error "TREVASK_TEST_LOCALE_DIR names where missing locales are generated"
#endif

class ScopedLocale {
public:
    // `name` as LANG holds it: "de_DE.UTF-8".
    explicit ScopedLocale(const std::string &name) : previous_(std::setlocale(LC_ALL, nullptr)) {
        ::unsetenv("LOCPATH");
        if (std::setlocale(LC_ALL, name.c_str()) != nullptr) return;
        // Each generated locale has a directory of its own: glibc remembers
        // a name it did not find under a LOCPATH for the life of the process,
        // so a directory must never be searched before its locale is in it.
        const std::string dir = std::string(TREVASK_TEST_LOCALE_DIR) + "/" + name;
        if (!generate(name, dir)) return;
        ::setenv("LOCPATH", dir.c_str(), 1);
        if (std::setlocale(LC_ALL, name.c_str()) == nullptr) whyNot_ = name + " was generated but does not load";
    }
    ~ScopedLocale() {
        std::setlocale(LC_ALL, previous_.c_str());
        ::unsetenv("LOCPATH");
    }
    ScopedLocale(const ScopedLocale &) = delete;
    ScopedLocale &operator=(const ScopedLocale &) = delete;

    bool active() const { return whyNot_.empty(); }
    // Why the locale could not be had, for GTEST_SKIP.
    const std::string &whyNot() const { return whyNot_; }

private:
    // localedef into a scratch directory, then one rename, so that test
    // processes run side by side never load a half-written locale.
    bool generate(const std::string &name, const std::string &dir) {
        struct stat st {};
        if (::stat((dir + "/" + name + "/LC_NUMERIC").c_str(), &st) == 0) return true;
        const std::string::size_type dot = name.find('.');
        if (dot == std::string::npos) {
            whyNot_ = name + " names no character set";
            return false;
        }
        ::mkdir(TREVASK_TEST_LOCALE_DIR, 0755);
        std::string scratch = std::string(TREVASK_TEST_LOCALE_DIR) + "/.new-XXXXXX";
        if (::mkdtemp(scratch.data()) == nullptr) {
            whyNot_ = std::string("cannot make a directory in ") + TREVASK_TEST_LOCALE_DIR;
            return false;
        }
        ::chmod(scratch.c_str(), 0755);
        const std::string command = "localedef -i '" + name.substr(0, dot) + "' -f '" + name.substr(dot + 1) + "' '" +
                                    scratch + "/" + name + "' >/dev/null 2>&1";
        const bool made =
            std::system(command.c_str()) == 0 && ::stat((scratch + "/" + name + "/LC_NUMERIC").c_str(), &st) == 0;
        // Another process may have put its copy there first; either will do.
        const bool moved = made && (std::rename(scratch.c_str(), dir.c_str()) == 0 ||
                                    ::stat((dir + "/" + name + "/LC_NUMERIC").c_str(), &st) == 0);
        std::system(("rm -rf '" + scratch + "'").c_str());
        if (!made)
            whyNot_ = "the machine lacks " + name + " and localedef cannot make it (install package locales)";
        else if (!moved)
            whyNot_ = "cannot move the generated " + name + " into " + dir;
        return whyNot_.empty();
    }

    std::string previous_;
    std::string whyNot_;
};
