# Sourced by the tests that start the real program: it is started as a
# normal user would start it. As root (CI) that is nobody, from a copy in
# the test's own directory that nobody else can reach, with a runtime
# directory of nobody's; otherwise the user running the tests, as it is.
#
# normal_user WORK PROGRAM: sets user_program (what to start),
# user_prefix (the command before it: setpriv, or nothing) and
# runtime (an XDG_RUNTIME_DIR as Qt wants it, mode 0700, in WORK).
normal_user() {
    local work=$1 program=$2
    runtime=$work/runtime
    mkdir -m 700 "$runtime"
    if [[ $EUID -eq 0 ]]; then
        chmod 755 "$work"
        install -m 755 "$program" "$work/trevask"
        user_program=$work/trevask
        user_prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
        chown 65534:65534 "$runtime"
    else
        user_program=$program
        user_prefix=()
    fi
}
