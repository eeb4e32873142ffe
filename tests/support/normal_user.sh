# Sourced by the tests that start the real program: it is started as a
# normal user would start it. As root (CI) that is nobody, from a copy in
# the test's own directory that nobody else can reach, with a runtime
# directory of nobody's; otherwise the user running the tests, as it is.
#
# normal_user WORK PROGRAM: sets user_program (what to start),
# user_prefix (the command before it: setpriv, or nothing),
# runtime (an XDG_RUNTIME_DIR as Qt wants it, mode 0700, in WORK) and
# root_guard: the command before a start as root, which keeps ioperm and
# iopl out of the program's reach (TREVASK_WITHOUT_PORT_IO, set by ctest:
# tests/support/without_port_io.cpp), so that root's start-up grant never
# reaches this machine's ports; nothing for any other user.
normal_user() {
    local work=$1 program=$2
    runtime=$work/runtime
    mkdir -m 700 "$runtime"
    root_guard=()
    if [[ $EUID -eq 0 ]]; then
        [[ -x ${TREVASK_WITHOUT_PORT_IO-} ]] || { echo "normal_user: TREVASK_WITHOUT_PORT_IO is not set" >&2; exit 1; }
        root_guard=("$TREVASK_WITHOUT_PORT_IO")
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
