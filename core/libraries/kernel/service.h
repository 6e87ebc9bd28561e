// The kernel service thread "port:kernel_service": it runs the Boost.Asio
// loop that drives the timers of the emulated kernel event queues. Code that
// adds work to `io_context` wakes it with KernelSignalRequest. Also the small
// kernel functions the library hosts beside it.
#pragma once

#include <boost/asio/io_context.hpp>

#include "common/types.h"

namespace Libraries::Kernel {

// Built when the library loads.
extern boost::asio::io_context io_context;

// Starts a new service thread; one already running is stopped and joined.
void StartKernelService();
// Wakes the service thread to run the I/O context (after adding work to it).
void KernelSignalRequest();
// How many times the service thread has run the I/O context.
u64 KernelServiceRuns();

// The SDK version the game was built with (set by tovigpu_init).
void SetCompiledSdkVersion(u32 version);

// Host versions of the console's kernel functions.
u64 sceKernelGetTscFrequency();
u64 sceKernelReadTsc();
u64 sceKernelGetProcessTime();
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
int sceKernelIsNeoMode();
s32 sceKernelGetCompiledSdkVersion(s32* version);
s32 sceKernelUsleep(u32 microseconds);
s32* __Error();

} // namespace Libraries::Kernel
