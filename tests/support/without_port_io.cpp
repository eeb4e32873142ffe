// without_port_io COMMAND ARGS...: runs COMMAND with the processor's port
// permissions out of its reach, for a test that starts the real program as
// root on a development or CI machine. ioperm and iopl fail with ENOSYS, as
// on a kernel built without them, so the program's start-up step runs up to
// the grant and on from its refusal, and no instruction can reach this
// machine's ports. The filter is inherited by every thread and child and
// survives exec and every uid change; the 32-bit and x32 system call entries
// end the process outright, since they number the calls differently.
//
// Installing a filter needs CAP_SYS_ADMIN or no-new-privileges; only the
// first is used (the second would change what the program meets at start),
// so it runs as root alone. Exit 125 when the filter cannot be had.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: without_port_io COMMAND ARGS...\n");
        return 125;
    }
#if defined(__x86_64__)
    constexpr unsigned kX32Bit = 0x40000000u;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioperm, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_iopl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        std::fprintf(stderr, "without_port_io: cannot install the filter: %s\n", std::strerror(errno));
        return 125;
    }
#endif
    // Elsewhere there are no port instructions to keep out of reach.
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "without_port_io: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 125;
}
