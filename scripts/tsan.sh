#!/usr/bin/env bash
# Builds the ThreadSanitizer tree (build-tsan/, or $TOVI_BUILD_DIR) and runs
# the concurrency tests in it: the stress of lock-free guest-memory reads
# against concurrent map, unmap and protect, the GPU hook tests (and the
# hook events one thread delivers for another, hooks calling back), the
# library's copy pool, the stress of the synchronisation objects
# (mutexes, condition variables, read-write locks, semaphores, event flags),
# a read-write lock's sleepers woken by the release that frees it, a mutex
# lock and a condition wait racing their object's destroy (and a mutex's
# destroy racing a condition wait on it),
# the command processor with several submitters (and compute queues mapped
# and unmapped from several threads while their rings wait; binding threads
# folding into their compute queues' spans while releases close them), the split
# channel (two threads exchanging records, parks and wakes; the 10^7-record
# exchange with TOVI_SLOW_TESTS=1) and the command processor split into a
# front and a back (every command-processor case once more, synchronous
# calls, the back loop and the MTB worker), the command recording
# worker (a million commands through its chunk ring), the async-compute
# lane's upload FIFO (its jobs and the segment submissions behind them, which
# read what the jobs wrote, at once or on the FIFO thread), the texture table's sequence-locked records, the
# draw path's censuses and water-reflection pass chains kept per drawing
# thread and the GPU batch timer's fault-job queue (eight producers beside
# the taker) (in vk_bind_tracker_test),
# the fault monitor (eight
# threads recording pages, census and placement samples beside a reader;
# its reporter thread), walker code patched
# by several faulting threads at once, the media player (its threads,
# queues and joins; stop and restart while frames are fetched), the page
# manager under concurrent updates in each lock mode, the draw path's
# last-bind record shared by the recording thread and its worker, the
# rasterizer's mapped ranges (recursive readers beside writers), the
# protect queue in steal modes 0, 1 and 2, the pipeline compile pool
# with many waiters, the native colour compiler (queue order, idle wait,
# a stop abandoning queued jobs), the pipeline cache's read-only graphics lookups on
# four threads beside a writer compiling under the exclusive lock (and its
# shared holds: readers let in, a writer kept out, a holder refused; a
# waiting writer whose lock-service hook throws withdrawing its claim; the
# split back serving the front's posts while it waits for the lock, and
# serving them for its translation worker's wait), the blob store's saves and loads from several threads,
# the buffer cache's memory tracker (uploads gathered
# and pages marked GPU-modified on one thread while guest threads mark
# pages CPU-modified and touch fresh regions; markings and gatherings racing
# at word and region borders; the back-clean tracker's
# upload queries beside guest threads appending to the dirty log), the fault jobs' guest and
# command-processor hand-offs racing (and the guest-submit thread serving
# claims from several threads), the prefetch waiter threads (producers
# on several threads, drains at a stop), the buffer cache's read
# faults from four guest threads at once, its fault jobs, its reads of
# what a lane segment wrote and its copies of it past a compute label while
# that segment reaches the queue late from another thread (the coherence cases of cache_device_test, under Xvfb on
# lavapipe), a readback queue
# recorded and submitted on from two threads (same program), the texture cache's tiling
# pipelines asked for by several threads at once (its probe on lavapipe under
# Xvfb, from the same program), and the rasterizer's
# caches under load from several threads (vk_cache_stress_test, under Xvfb
# on lavapipe: buffer and image lookups, uploads, refreshes and GPU writes
# on the command-processor thread while guest threads store and load in
# their pages, another thread looks images up by range, and a mapper unmaps
# and maps other cached memory), native draw records taken by a reader
# thread while the game's thread writes and reuses their ring entries (and
# native recording's program tables published by eight threads, and taken
# over by two publishers beside a reader; its per-thread counter blocks
# bumped by two drawing threads while a third sums and reports them), the
# blob store saved and loaded from several threads, and the draw scheduler's
# recording lanes, translating record context, GPU batch timer and
# async-compute stream and lane with the lane recorder thread and with the
# lane upload thread (its probe
# under Xvfb on lavapipe), the split draw halves on two threads and the
# read-only lookups beside the exclusive one (the draw probe, the same
# program), the pipeline cache's compiler threads stopped at the process's
# end with compiles in flight (the pipeline probe, the same program), the
# upscaler's process-wide notes (the jitter source's constant-buffer note
# and the other notes the lookups write) written by several threads beside
# a reader, the GPU-direct path's member preparation
# and its recorded runs' look-ahead while a producer thread rewrites the
# front ring they read, and the lean
# worker pool (claims, jobs parsed into their channels and followed, the
# stretches workers publish beside them, early stops, shut-down, the fault
# wait, and the front's hand-offs to running workers: shadow jobs compared
# on whichever thread ends second, two-level chunks followed), and the A2 workers beside the A2 back (claims by ticket
# from several workers, announcements waking workers asleep on `begun` or on
# their doorbells, the walk, records waited for while polling or parked, the
# cuts when the back or the front waits, cancels ending a wait, shut-down
# waking every sleeper, the safety nets)
# and the A2 translator reading a ring entry a game thread rewrites;
# the back's follow of lean job channels runs in liverpool_split_test;
# and graphics guests through the runner and the library built the same
# way (a frame, a game exiting with frames in flight, textured segment
# runs): the threads that must end before exit and the state the present
# and command-processor threads share (lavapipe's own mutexes are
# suppressed, scripts/tsan.supp).
# CI runs all but the walker, the lean pool, the A2 workers, the protect
# queue, the compile pool, the native records, the native preparation, the
# blob store, the coherence test, the tiling pipelines, the memory tracker,
# the cache stress, the scheduler's lanes, the upscaler's notes and the
# guests; TOVI_SLOW_TESTS=1 adds them.
# Only the targets it runs are built (TOVI_JOBS caps the parallel jobs).
# Extra arguments go to each test program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${TOVI_BUILD_DIR:=$here/../build-tsan}"
source "$here/env.sh"
tests=(runner_memory_test runner_calls_test shim_copy_pool_test
       liverpool_test liverpool_split_test common_test avplayer_test page_manager_test vk_bind_tracker_test
       vk_rasterizer_ranges_test)
# Slow: these build the shader recompiler and the Vulkan renderer under TSan
# (about three times the build of the rest); CI runs the set above.
slow_tests=(srt_walker_test buffer_cache_rules_test vk_pipeline_cache_test cache_device_test
            vk_cache_stress_test gnm_native_rec_test vk_shader_files_test vk_display_test
            vk_pipeline_rules_test lean_parse_test vk_draw_path_rules_test
            vk_upscaler_hooks_test guest_display_test)
# Programs of which only the concurrency cases run here.
declare -A filters=([runner_memory_test]=MemoryStress.*:Delivery.*
                    [runner_calls_test]=Hooks.*:ToggleFile.*:SyncStress.*:RwLocks.TheReleaseThatFreesTheLockWakesItsSleepers:Mutexes.ALockRacingItsDestroy*:ConditionVariables.AWaitRacingTheDestroy*:ConditionVariables.ADestroyRacingAWait*
                    [common_test]=CommandRecordingWorker.*:FaultMonitorTest.EightRecordingThreads:FaultMonitorTest.ReporterThreadReportsAndStops
                    [cache_device_test]=Coherence.*:Cache.ReadbackQueue*:TextureProbe.PipelineSlots
                    [buffer_cache_rules_test]=*ProtectQueue*:Tracker.MarkingsAndUploadsFromSeveralThreads:Tracker.RacingMarkingsAndGatherings*:BackClean.WritersNeverLeaveAWrittenPageClean:FaultJobHandOff.*:FaultSubmitter.*:PrefetchWaiter.*
                    [page_manager_test]=GuestFaultHandler.*:GuestFaults.*:*ConcurrentUpdates.*
                    [lean_parse_test]='LeanPool*:LeanFrontPool*'
                    [vk_pipeline_cache_test]='CompilePool.*:ShaderReport.*:GraphicsLookupReaders.*:PipelineCacheLock.*:NativeColourCompiler.*'
                    [gnm_native_rec_test]='NativeRec.ReaderTakes*:NativeRec.Reused*:NativeRec.ShardedCountersReadBeside*:NativeRecTables.EightPublishing*:NativeRecTables.ATakeOver*'
                    [vk_pipeline_rules_test]='NativePrepFixture.AProducer*:NativeRunCollectTest.AProducer*'
                    [vk_draw_path_rules_test]='*A2Workers*:*A2BackRoute*:*A2BackMaterials*:A2Take.ARingEntryRewritten*'
                    [vk_upscaler_hooks_test]='UpscalerHooks.JitterSourceNotesAreReadWhole:UpscalerHooks.NotesFromSeveralLookupsAtOnceAreReadWhole'
                    [vk_shader_files_test]='BlobStoreTest.SavesFromEightThreads*:BlobStoreTest.ConcurrentSavesAndLoads'
                    [guest_display_test]='GnmGuest.FrameReachesItsEndOfPipeEvent:GnmGuest.ExitWithFramesInFlightEndsCleanlyEveryTime:GnmGuest.TexturedRunsInSegmentRecordsKeepTheirPixels'
                    [vk_display_test]='VulkanScheduler.Lanes*:VulkanScheduler.SynchronousLane*:VulkanScheduler.ThrowOnALane*:VulkanScheduler.TranslatingRecordContext:VulkanScheduler.GpuBatchTimer:VulkanScheduler.Asynchronous*:VulkanScheduler.AsyncCompute*:VulkanScheduler.LaneUploadSegmentsGoInlineOrBehindTheQueuedJobs:VulkanScheduler.PendingOperationsWaitForLinkedSegments:DrawProbe.SplitDrawHalvesOnTwoThreads*:DrawProbe.TheReadOnlyLookup*:VulkanPipelines.TheStopAtTheEnd*')
# The environment CTest gives a program (its ENV in CMake) where its tests
# read log lines; the pipeline cache's program also with the translation
# worker's switch, which the process reads once (its lock test sets it and
# skips when a split back of an earlier test read it off).
declare -A environments=([vk_pipeline_cache_test]="TOVI_GPU_LOG=info ORVANE_MTB_P1=1"
                         [liverpool_split_test]="ORVANE_CP_SPLIT=1 ORVANE_MTB_P1=1 ORVANE_MTB_P3=1"
                         [gnm_native_rec_test]="ORVANE_NATIVE_REC=1 ORVANE_NATIVE_GPU_DIRECT=1")
if [[ ${TOVI_SLOW_TESTS:-0} == 1 ]]; then
  tests+=("${slow_tests[@]}")
else
  filters[liverpool_test]='-SplitChannelSlow.*'
fi
cmake -S "$here/.." -B "$TOVI_BUILD_DIR" -G Ninja -DTOVI_PREFIX="$TOVI_PREFIX" \
  -DCMAKE_BUILD_TYPE=TSan >/dev/null
cmake --build "$TOVI_BUILD_DIR" -j "${TOVI_JOBS:-$(nproc)}" --target "${tests[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tsan.supp ${TSAN_OPTIONS:-}"
export TOVI_LOCKFREE_READ=1 TOVI_COPY_THREADS=4
export TOVI_STRESS_ITERATIONS="${TOVI_STRESS_ITERATIONS:-20000}"
for test in "${tests[@]}"; do
  echo "== $test"
  env ${environments[$test]:-} "$TOVI_BUILD_DIR/tests/$test" ${filters[$test]:+"--gtest_filter=${filters[$test]}"} "$@" >"$TOVI_BUILD_DIR/tests/$test.log" 2>&1 || {
    grep -v '^Runtime: ' "$TOVI_BUILD_DIR/tests/$test.log"
    exit 1
  }
  grep -E '^\[  (PASSED|FAILED|SKIPPED) ' "$TOVI_BUILD_DIR/tests/$test.log"
done
