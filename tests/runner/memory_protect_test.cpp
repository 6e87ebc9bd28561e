// Real page protections of guest memory: what the host's memory map shows
// and which accesses fault, after console protection changes and GPU
// protection changes.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csetjmp>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "runner/memory.h"
#include "runner/memory_fixture.h"
#include "interface/runtime_api.h"

using namespace memory_test;

namespace {

// The line of /proc/self/maps whose range holds the address.
std::string MapsLine(uint64_t address) {
  // Opened anew for each lookup, because the protection changes under test alter the map between
  // calls.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uint64_t start = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    // A line starts like "7f0000-7f4000 rw-s": the dash lands in its own variable between the two
    // hex numbers. The end address is exclusive, so 7f4000 belongs to the next range.
    fields >> std::hex >> start >> dash >> end;
    if (address >= start && address < end) return line;
  }
  return "";
}

// The permission field ("rw-s", "r--p", ...) of the page holding the address.
std::string Permissions(uint64_t address) {
  std::string line = MapsLine(address);
  size_t space = line.find(' ');
  // An address in no range gives an empty line without a space, hence "unmapped". Otherwise the
  // result is the four characters after the first space.
  return space == std::string::npos ? "unmapped" : line.substr(space + 1, 4);
}

sigjmp_buf fault_jump;

// Returning normally would run the faulting access again and fault without end, so the handler
// jumps back into Faults.
void OnFault(int) { siglongjmp(fault_jump, 1); }

// Whether the access faults (SIGSEGV).
template <typename Access>
bool Faults(Access access) {
  struct sigaction handler = {}, previous = {};
  handler.sa_handler = OnFault;
  sigemptyset(&handler.sa_mask);
  sigaction(SIGSEGV, &handler, &previous);
  // Starts as true and is cleared only when the access completes. It is volatile so that its value
  // can be relied on after the jump.
  volatile bool faulted = true;
  // The 1 saves the signal mask. SIGSEGV is blocked while its handler runs, and the jump has to
  // restore the mask, or the next fault would kill the process.
  if (sigsetjmp(fault_jump, 1) == 0) {
    access();
    faulted = false;
  }
  // Reached with and without a fault, so a crash elsewhere in the test goes to the earlier handler
  // again.
  sigaction(SIGSEGV, &previous, nullptr);
  return faulted;
}

bool ReadFaults(uint64_t address) {
  // The volatile read is kept even though its value is thrown away; without it the compiler could
  // drop the access.
  return Faults([address] { (void)*reinterpret_cast<volatile uint8_t *>(address); });
}

bool WriteFaults(uint64_t address) {
  return Faults([address] { *reinterpret_cast<volatile uint8_t *>(address) = 1; });
}

TEST(GuestProtection, ConsoleBitsBecomeHostProtection) {
  Scratch scratch(4 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE, 0x33), 0);
  EXPECT_NE(MapsLine(scratch.at(0)).find("tovi-guest-memory"), std::string::npos)
      << MapsLine(scratch.at(0));
  // Write access brings read access with it: 0x02 and 0x20 both show as rw. 0x04 shows as r-x, and
  // 0x01 and 0x10 as read only.
  struct Case {
    int32_t protection;
    const char *permissions;
    bool read_faults, write_faults;
  } cases[] = {
      {0x00, "---s", true, true},   {0x01, "r--s", false, true},  {0x02, "rw-s", false, false},
      {0x10, "r--s", false, true},  {0x20, "rw-s", false, false}, {0x11, "r--s", false, true},
      {0x05, "r-xs", false, true},  {0x04, "r-xs", false, true},  {0x07, "rwxs", false, false},
      {0x33, "rw-s", false, false},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(kernel_mprotect(scratch.at(0), PAGE, c.protection), 0);
    EXPECT_EQ(Permissions(scratch.at(0)), c.permissions) << c.protection;
    EXPECT_EQ(ReadFaults(scratch.at(0) + 64), c.read_faults) << c.protection;
    EXPECT_EQ(WriteFaults(scratch.at(0) + 64), c.write_faults) << c.protection;
    uint64_t start = 0, end = 0;
    int32_t protection = -1;
    ASSERT_EQ(query_protection(scratch.at(0), &start, &end, &protection), 0);
    // The query returns the bits as they were set, not the wider host access: 0x02 reads back as
    // 0x02 although the page is also readable.
    EXPECT_EQ(protection, c.protection);
  }
  EXPECT_EQ(Permissions(scratch.at(PAGE)), "---p");  // the rest stays a reservation
}

TEST(GuestProtection, MprotectChangesOnlyItsPages) {
  Scratch scratch(4 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), 3 * PAGE, 0x33), 0);
  // 20 bytes at offset 10 of the second page change that whole page, down to its last byte, and
  // neither neighbour.
  ASSERT_EQ(kernel_mprotect(scratch.at(PAGE) + 10, 20, 0x01), 0);
  EXPECT_FALSE(WriteFaults(scratch.at(0)));
  EXPECT_TRUE(WriteFaults(scratch.at(PAGE) + PAGE - 1));
  EXPECT_FALSE(WriteFaults(scratch.at(2 * PAGE)));
  EXPECT_EQ(Permissions(scratch.at(PAGE)), "r--s");
  EXPECT_EQ(Permissions(scratch.at(2 * PAGE)), "rw-s");
}

TEST(GuestProtection, BackingAccessIgnoresProtection) {
  Scratch scratch(2 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE, 0x00), 0);
  // Shows first that the page cannot be read directly, so the success of the two calls below means
  // they do not go through the guest mapping.
  ASSERT_TRUE(ReadFaults(scratch.at(0)));
  const uint32_t word = 0xC0FFEE;
  uint32_t back = 0;
  EXPECT_TRUE(runtime_memory_write_backing(scratch.at(0) + 12, &word, 4));
  EXPECT_TRUE(runtime_memory_read_backing(scratch.at(0) + 12, &back, 4));
  EXPECT_EQ(back, word);
}

TEST(GpuProtection, WithinTheAreasOwnProtection) {
  Scratch scratch(4 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE, 0x33), 0);
  ASSERT_EQ(MapFlexibleAt(scratch.at(PAGE), PAGE, 0x11), 0);
  ASSERT_EQ(MapFlexibleAt(scratch.at(2 * PAGE), PAGE, 0x05), 0);
  struct Case {
    uint64_t page;
    bool read, write;
    const char *permissions;
  } cases[] = {
      {0, true, false, "r--s"},
      {0, false, false, "---s"},
      {0, true, true, "rw-s"},
      {1, true, true, "r--s"},  // limited to the area's read-only protection
      {1, false, false, "---s"},
      {1, false, true, "r--s"},
      {2, false, false, "--xs"},  // execute is kept
      {2, true, true, "r-xs"},
  };
  // The cases run in order on the same pages. Page 0 goes from r--s to ---s and back to rw-s, so
  // each request is measured against the area's own protection and not against what the previous
  // call left. Page 1 shows the limit: asking for write without read leaves r--s, since write
  // brings read along and the area does not allow the write.
  for (const Case &c : cases) {
    runtime_memory_gpu_protect(scratch.at(c.page * PAGE), PAGE, c.read, c.write);
    EXPECT_EQ(Permissions(scratch.at(c.page * PAGE)), c.permissions)
        << c.page << " " << c.read << c.write;
  }
  // The table keeps the console protection.
  uint64_t start = 0, end = 0;
  int32_t protection = 0;
  ASSERT_EQ(query_protection(scratch.at(0), &start, &end, &protection), 0);
  EXPECT_EQ(protection, 0x33);
}

TEST(GpuProtection, FaultsOnRevokedHostPages) {
  Scratch scratch(2 * PAGE);
  ASSERT_EQ(MapFlexibleAt(scratch.at(0), PAGE, 0x33), 0);
  // The graphics library works in 4 KiB pages inside a guest page.
  runtime_memory_gpu_protect(scratch.at(0) + 4096, 4096, true, false);
  EXPECT_FALSE(WriteFaults(scratch.at(0)));
  // Of the 16 KiB guest page only bytes 4096 to 8191 lose write access; the pages at 0 and 8192
  // stay writable.
  EXPECT_TRUE(WriteFaults(scratch.at(0) + 4096));
  EXPECT_FALSE(ReadFaults(scratch.at(0) + 4096));
  EXPECT_FALSE(WriteFaults(scratch.at(0) + 8192));
  runtime_memory_gpu_protect(scratch.at(0) + 4096, 4096, false, false);
  EXPECT_TRUE(ReadFaults(scratch.at(0) + 4096));
  // Reservations and gaps are left alone.
  runtime_memory_gpu_protect(scratch.at(0), 2 * PAGE, true, true);
  // The last call spans the mapped page and the reservation after it, and must give write access
  // back only to the first.
  EXPECT_FALSE(WriteFaults(scratch.at(0) + 4096));
  EXPECT_EQ(Permissions(scratch.at(PAGE)), "---p");
}

}  // namespace
