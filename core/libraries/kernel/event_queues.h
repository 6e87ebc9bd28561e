// The game's event-queue entry points (libkernel and the POSIX kqueue pair).
#pragma once

#include "common/types.h"
#include "core/libraries/kernel/equeue.h"

namespace ToviFreeze {
// Set by an outside tool to hear of blocking waits; empty otherwise.
// begin: (description, id, name, extra); end: no arguments.
extern void (*begin_hook)(const char* description, u64 id, const char* name, u64 extra);
extern void (*end_hook)();
} // namespace ToviFreeze

namespace Libraries::Kernel {

// Kernel error codes: 0x80020000 plus the errno number.
inline constexpr s32 kErrorEnoent = static_cast<s32>(0x80020002);
inline constexpr s32 kErrorEbadf = static_cast<s32>(0x80020009);
inline constexpr s32 kErrorEnomem = static_cast<s32>(0x8002000C);
inline constexpr s32 kErrorEfault = static_cast<s32>(0x8002000E);
inline constexpr s32 kErrorEexist = static_cast<s32>(0x80020011);
inline constexpr s32 kErrorEinval = static_cast<s32>(0x80020016);
inline constexpr s32 kErrorEtimedout = static_cast<s32>(0x8002003C);
inline constexpr s32 kErrorEnametoolong = static_cast<s32>(0x8002003F);

int posix_kqueue();
int posix_kevent(int queue, const OrbisKernelEvent* changes, u64 change_count,
                 OrbisKernelEvent* events, u64 event_capacity, const OrbisKernelTimespec* timeout);
s32 sceKernelCreateEqueue(s64* handle, const char* name);
s32 sceKernelDeleteEqueue(s64 handle);
s32 sceKernelWaitEqueue(s64 handle, OrbisKernelEvent* events, int capacity, int* count,
                        u32* timeout_us);
s32 sceKernelAddUserEvent(s64 handle, int id);
s32 sceKernelAddUserEventEdge(s64 handle, int id);
s32 sceKernelAddHRTimerEvent(s64 handle, int id, OrbisKernelTimespec* interval, void* udata);
s32 sceKernelDeleteHRTimerEvent(s64 handle, int id);
s32 sceKernelAddTimerEvent(s64 handle, int id, u32 microseconds, void* udata);
s32 sceKernelDeleteTimerEvent(s64 handle, int id);
s32 sceKernelTriggerUserEvent(s64 handle, int id, void* udata);
s32 sceKernelDeleteUserEvent(s64 handle, int id);
u64 sceKernelGetEventId(const OrbisKernelEvent* event);
int sceKernelGetEventFilter(const OrbisKernelEvent* event);
u64 sceKernelGetEventData(const OrbisKernelEvent* event);
void* sceKernelGetEventUserData(const OrbisKernelEvent* event);

} // namespace Libraries::Kernel
