// Unit tests start no processes: before any test runs, this program refuses
// itself execve and execveat (they fail with EPERM), so a test that starts a
// program fails here; such a test belongs in tests/integration. Under a
// sanitizer the refusal is left out: its reports start a symbolizer.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quilla {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;
#endif

bool refuseExec() {
    if (kSanitized || kArch == 0) {
        return false;
    }
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Installed while the program loads, before main() and every test.
const bool kExecRefused = refuseExec();

TEST(UnitTests, StartNoProgram) {
    if (kSanitized) {
        GTEST_SKIP() << "not refused under a sanitizer";
    }
    ASSERT_TRUE(kExecRefused) << "the kernel took no seccomp filter";
    // An empty path: refused before the kernel would look at it (ENOENT).
    errno = 0;
    EXPECT_EQ(::syscall(SYS_execve, "", nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
}

}  // namespace
}  // namespace quilla
