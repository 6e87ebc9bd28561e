// Added to every test program of an ASan build. A program that boots guest
// images (it defines TOVI_GUEST_DIR), or places memory in the guest's
// address windows itself (TOVI_GUEST_WINDOWS), cannot run there: the
// guest's fixed address ranges lie in AddressSanitizer's shadow memory, so
// the runner cannot place them. Its tests are skipped with that reason; the
// host-level tests of the other programs run.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) && (defined(TOVI_GUEST_DIR) || defined(TOVI_GUEST_WINDOWS))
namespace {

class GuestRunsSkipped : public ::testing::Environment {
public:
    void SetUp() override {
        GTEST_SKIP() << "guest programs and guest memory do not run under AddressSanitizer: "
                        "the guest's fixed address ranges lie in the sanitizer's shadow memory, "
                        "so the runner cannot place them";
    }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new GuestRunsSkipped);

} // namespace
#endif
