# Front door. Every target first installs what is missing (Debian packages only).
#   make run    build dist/ and run the showcase under Wine (writes out/)
#   make test   every test of every preset (host; win64 under Wine; win32 under Wine 10, in its
#               WoW64 mode or with the 32-bit side emulated), then builds the benchmarks and
#               showcases without running them
#   make dist   dist/win32 and dist/win64: the deliverables, nothing else, stripped; their debug
#               files in dist/debug/, a zip per target and dist/SHA256SUMS
#   make bench  benchmarks that print figures (host and Wine); ffmpeg's Windows builds, their
#               peers under the same Wine, are fetched for it (tools/ffmpeg-peer.sh); the cost
#               against size is kept in build/win64|win32/bench-sizes.txt for the report page
#   make soak   long runs under Wine that print figures (spectrum packets, movies, MIDI port)
#   make faults the fault sweeps whole on both builds: every platform call of each scenario of the
#               shipped files failed in turn (make test runs a thinned pass)
SHELL := /bin/bash
DELIVERABLES := orvane.exe gvortelleUtil.dll gvortelleVideo.dll Keyrail.dll orvane_setup.exe \
  gen_vortelle_proxy.dll vis_vortelle.dll
JOBS ?= $(shell nproc)

.PHONY: run test dist bench soak faults deps clean build-host build-win64 build-win32 build-extras wow64-chroot-start test-win32

# Every stage prints a line when it starts and its time when it ends (tools/stage.sh).
STAGE := tools/stage.sh

deps:
	@$(STAGE) "packages (tools/deps.sh)" tools/deps.sh

# Everything of a preset: what `make test` needs.
build-host: deps
	@cmake --preset host >/dev/null
	@$(STAGE) --log build/logs/build-host.log "build host (portable cores, tests, fuzzers)" cmake --build --preset host -j $(JOBS)

build-win64: deps
	@cmake --preset win64 >/dev/null
	@$(STAGE) --log build/logs/build-win64.log "build win64 (everything)" cmake --build --preset win64 -j $(JOBS)

build-win32: deps
	@cmake --preset win32 >/dev/null
	@$(STAGE) --log build/logs/build-win32.log "build win32 (everything)" cmake --build --preset win32 -j $(JOBS)

# What a plain build leaves out, compiled but not run, so that none of it rots unseen: the
# benchmarks and soaks of every preset (the host's in the host preset, as `make test` builds it)
# and the showcase programs.
build-extras: deps
	@cmake --preset host >/dev/null
	@$(STAGE) --log build/logs/build-host-benches.log "build host (benchmarks)" cmake --build --preset host -j $(JOBS) --target benches
	@cmake --preset win64 >/dev/null
	@$(STAGE) --log build/logs/build-win64-extras.log "build win64 (benchmarks, soaks, showcases)" cmake --build --preset win64 -j $(JOBS) --target benches showcases
	@cmake --preset win32 >/dev/null
	@$(STAGE) --log build/logs/build-win32-extras.log "build win32 (benchmarks, showcases)" cmake --build --preset win32 -j $(JOBS) --target benches showcases

# Only the shipped files of both presets, then dist/.
dist: deps
	@cmake --preset win32 >/dev/null
	@$(STAGE) --log build/logs/build-win32-deliverables.log "build win32 (deliverables)" cmake --build --preset win32 -j $(JOBS) --target deliverables
	@cmake --preset win64 >/dev/null
	@$(STAGE) --log build/logs/build-win64-deliverables.log "build win64 (deliverables)" cmake --build --preset win64 -j $(JOBS) --target deliverables
	@$(STAGE) "dist (strip, checks, zips, checksums)" tools/dist.sh

# The i686 build's tests run with a Wine 10 from a Debian 13 chroot that tools/wow64-chroot.sh
# makes once per machine (a few minutes, mostly downloads), one of two ways that
# tools/ia32-probe.sh chooses between: where the kernel lets a 64-bit process run 32-bit code,
# Wine's WoW64 mode (fast); elsewhere a classic 32-bit Wine whose 32-bit Linux side runs under
# QEMU's user-mode emulator (emulated: slower, same tests). The chroot is started first, in the
# background, so it is made while the builds run; before the win32 suite, `ensure` waits on its
# lock (and reports, or tries again, if the background making failed). Nothing is skipped
# silently: a run that cannot run the suite fails, unless WIN32_TESTS=static asks for the static
# checks of the shipped files only.
WIN32_TESTS ?= all

# The chroot's template prefix (a wineboot, minutes when emulated) is made in the same background
# job, through a throwaway prefix of the win32 build, so the first i686 test does not wait for it.
PRIME_PREFIX := $(CURDIR)/build/win32/prime-prefix
wow64-chroot-start: deps
	@if [ "$(WIN32_TESTS)" != static ] && [ "$(SHOWCASE)" != win64 ]; then \
	  cmake --preset win32 >/dev/null; \
	  { tools/wow64-chroot.sh ensure && \
	    ORVANE_WINEPREFIX="$(PRIME_PREFIX)" tools/with-xvfb.sh build/win32/wine-run.sh cmd /c exit; \
	    rm -rf "$(PRIME_PREFIX)" "$(PRIME_PREFIX).lock"; } >/dev/null 2>&1 </dev/null & fi

test-win32: deps
	@cmake --preset win32 >/dev/null
	@if [ "$(WIN32_TESTS)" = static ]; then \
	  echo "*** WIN32_TESTS=static: the win32 preset builds its shipped files and runs their static checks only"; \
	  $(STAGE) --log build/logs/build-win32-deliverables.log "build win32 (deliverables)" cmake --build --preset win32 -j $(JOBS) --target deliverables || exit 1; \
	  $(STAGE) "tests win32 (static checks of the shipped files)" ctest --preset win32 -R _exports; \
	  exit $$?; \
	fi; \
	path=$$(tools/wow64-chroot.sh path) || \
	  { echo "*** tools/wow64-chroot.sh path failed: no i386 path, the win32 suite cannot run here; the run fails"; exit 1; }; \
	case $$path in \
	  wow64) how="Wine 10, WoW64"; why="this kernel runs 32-bit code" ;; \
	  *) how="Wine 10, 32-bit side emulated by qemu-i386"; why="this kernel runs no 32-bit code" ;; \
	esac; \
	if [ -n "$${ORVANE_I386_PATH:-}" ]; then why="chosen by ORVANE_I386_PATH"; fi; \
	how="$$how: $$why"; \
	echo "i686 tests take the $$path path ($$how)"; \
	$(STAGE) --log build/logs/build-win32.log "build win32 (everything)" cmake --build --preset win32 -j $(JOBS) || exit 1; \
	$(STAGE) "i386 chroot, $$path path (waiting for the background making)" tools/wow64-chroot.sh ensure || \
	  { echo "*** no $$path chroot: the win32 suite cannot run here; static checks only, and the run fails"; \
	    ctest --preset win32 -R _exports; exit 1; }; \
	find build/win32/bin -name 'fault-sweep-*.txt' -delete; \
	rc=0; $(STAGE) "tests win32 ($$how)" tools/with-xvfb.sh ctest --preset win32 -j $(JOBS) || rc=1; \
	tools/fault-summary.sh win32 || rc=1; exit $$rc

test: wow64-chroot-start build-host build-win64
	@rc=0; $(STAGE) "tests host" ctest --preset host -j $(JOBS) || rc=1; \
	  $(STAGE) "tests report page (headless Chromium; screenshot out/report-test-page.png)" \
	    python3 tools/test_report_page.py || rc=1; \
	  find build/win64/bin -name 'fault-sweep-*.txt' -delete; \
	  $(STAGE) "tests win64 (Wine 8)" tools/with-xvfb.sh ctest --preset win64 -j $(JOBS) || rc=1; \
	  tools/fault-summary.sh win64 || rc=1; \
	  $(MAKE) --no-print-directory test-win32 || rc=1; \
	  $(MAKE) --no-print-directory build-extras || rc=1; \
	  exit $$rc

# Each showcase program drives one library and writes its section into out/report/
# (tools/showcase-run.sh); media they play are made first (build/showcase-media); raw pictures and
# drawings become PNG, the sections out/index.html (tools/make_report.py), which headless Chromium
# then opens and checks (tools/check_report.py: pictures load, every section there, nothing wider
# than the page at 1280 and 1920 pixels; a full-page screenshot in out/report-1280.png).
# The showcases run the files we ship, dist/win32 (i686), wherever the machine can run them (the
# Wine 10 chroot, WoW64 or emulated); where it cannot, dist/win64 and the page says so.
# SHOWCASE=win64 asks for the x86_64 files, SHOWCASE=win32 fails where the i686 ones cannot run.
SHOWCASE ?= auto
MEDIA := $(CURDIR)/build/showcase-media

run: wow64-chroot-start dist
	@target=$(SHOWCASE); \
	if [ $$target != win64 ]; then \
	  if path=$$(tools/wow64-chroot.sh path) && \
	     $(STAGE) "i386 chroot, $$path path (for the shipped i686 files)" tools/wow64-chroot.sh ensure; then \
	    target=win32; \
	    case $$path in \
	      wow64) how="i686, the files we ship, run by Wine 10 in its WoW64 mode (this kernel runs 32-bit code)" ;; \
	      *) how="i686, the files we ship, run by Wine 10 with its 32-bit side emulated by qemu-i386 (this kernel runs no 32-bit code), so times are the emulator's" ;; \
	    esac; \
	  elif [ $$target = win32 ]; then \
	    echo "*** SHOWCASE=win32, but this machine has no i386 path: the run fails"; exit 1; \
	  else \
	    target=win64; echo "*** no i386 path here: the showcases run the x86_64 files (dist/win64)"; \
	  fi; \
	fi; \
	if [ $$target = win64 ]; then \
	  how="x86_64, run by the machine's $$(wine --version 2>/dev/null) (not the shipped i686 files: $(if $(filter win64,$(SHOWCASE)),SHOWCASE=win64 asked for these,this machine has no i386 path))"; \
	fi; \
	echo "showcases: dist/$$target ($$how)"; \
	cmake --preset $$target >/dev/null && \
	$(STAGE) --log build/logs/build-$$target-showcases.log "build $$target (showcase programs)" \
	  cmake --build --preset $$target -j $(JOBS) --target showcases || exit 1; \
	rm -rf out && mkdir -p out/report && \
	for b in win64 win32; do [ ! -f build/$$b/bench-sizes.txt ] || cp build/$$b/bench-sizes.txt out/bench-sizes-$$b.txt; done; \
	$(STAGE) "showcase media (ffmpeg)" tools/showcase-media.sh "$(MEDIA)" || exit 1; \
	rc=0; \
	$(STAGE) "showcases under Wine ($$target; each one's whole output in out/logs/)" \
	  tools/with-xvfb.sh tools/showcase-run.sh $$target "$(CURDIR)/out" "$(MEDIA)" "$$how" || rc=1; \
	$(STAGE) "report page (out/index.html)" bash -c 'tools/showcase-pictures.sh out; r=$$?; \
	  python3 tools/make_report.py out && exit $$r' || rc=1; \
	$(STAGE) "report page in headless Chromium" \
	  python3 tools/check_report.py out/index.html --screenshot out/report-1280.png || rc=1; \
	echo "report: $(CURDIR)/out/index.html (screenshot out/report-1280.png)"; \
	exit $$rc

# The display of the cost-against-size runs: room for a 1920x1080 window at (50, 50).
SIZES_DISPLAY := 2048x1152

bench: deps
	@cmake --preset host-bench >/dev/null
	@cmake --build --preset host-bench -j $(JOBS) --target band_bench
	@build/host-bench/bin/band_bench
	@cmake --build --preset host-bench -j $(JOBS) --target frame_convert_bench
	@build/host-bench/bin/frame_convert_bench --benchmark_repetitions=5 \
	  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
	@cmake --preset win64 >/dev/null
	@$(STAGE) "build win64 (benchmarks)" cmake --build --preset win64 -j $(JOBS) --target benches
	@tools/ffmpeg-peer.sh install win64 build/win64
	@tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/listener_throughput.exe
	@tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/plugin_road_bench.exe
	@video/kit/tests/make_movies.sh build/win64/movies --big
	@echo "renderer_throughput (movie playback against ffmpeg decoding the same file), x86_64 build under Wine:"
	@tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/renderer_throughput.exe \
	  --movie=$(CURDIR)/build/win64/movies/raw_1920x1080.avi
	@echo "grab_bench, x86_64 build under Wine:"
	@tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/grab_bench.exe
	@tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/export_bench.exe
	@tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/capture_bench.exe
	@tools/with-xvfb.sh build/win64/wine-run.sh $(CURDIR)/build/win64/bin/frame_convert_win_bench.exe
	@echo "cost against size, x86_64 build under Wine (display $(SIZES_DISPLAY); kept in build/win64/bench-sizes.txt):"
	@set -o pipefail; ORVANE_XVFB_SIZE=$(SIZES_DISPLAY) tools/with-xvfb.sh bash -c 'for b in export grab capture; do \
	  build/win64/wine-run.sh $(CURDIR)/build/win64/bin/$${b}_bench.exe --sizes || exit 1; done' | tee build/win64/bench-sizes.txt
	@path=$$(tools/wow64-chroot.sh path) && \
	  if [ $$path = wow64 ]; then how="Wine's WoW64 mode"; \
	  else how="EMULATED (qemu-i386): times are the emulator's, not the hardware's"; fi && \
	  cmake --preset win32 >/dev/null && \
	  $(STAGE) "build win32 (benchmarks)" cmake --build --preset win32 -j $(JOBS) --target benches && \
	  tools/wow64-chroot.sh ensure && \
	  echo "grab_bench, i686 build, $$how:" && \
	  tools/ffmpeg-peer.sh install win32 build/win32 && \
	  tools/with-xvfb.sh build/win32/wine-run.sh $(CURDIR)/build/win32/bin/grab_bench.exe && \
	  echo "export_bench and capture_bench, i686 build, $$how:" && \
	  tools/with-xvfb.sh build/win32/wine-run.sh $(CURDIR)/build/win32/bin/export_bench.exe && \
	  tools/with-xvfb.sh build/win32/wine-run.sh $(CURDIR)/build/win32/bin/capture_bench.exe && \
	  echo "renderer_throughput, i686 build, $$how:" && \
	  tools/with-xvfb.sh build/win32/wine-run.sh $(CURDIR)/build/win32/bin/renderer_throughput.exe \
	    --movie=$(CURDIR)/build/win64/movies/raw_1920x1080.avi && \
	  echo "frame_convert_win_bench, i686 build, $$how:" && \
	  tools/with-xvfb.sh build/win32/wine-run.sh $(CURDIR)/build/win32/bin/frame_convert_win_bench.exe && \
	  echo "cost against size, i686 build, $$how (display $(SIZES_DISPLAY); kept in build/win32/bench-sizes.txt):" && \
	  set -o pipefail && ORVANE_XVFB_SIZE=$(SIZES_DISPLAY) tools/with-xvfb.sh bash -c 'for b in export grab capture; do \
	    build/win32/wine-run.sh $(CURDIR)/build/win32/bin/$${b}_bench.exe --sizes || exit 1; done' | tee build/win32/bench-sizes.txt
	@cmake --build --preset host-bench -j $(JOBS) --target midi_queue_bench
	@build/host-bench/bin/midi_queue_bench
	@WINEDLLOVERRIDES=winmm=n,b tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/midi/keyrail_throughput.exe 20000 64

# The soaks: the player stand-in's million packets against the listener while two threads fold
# and fetch; 200 movie rounds on the same and on fresh objects; 200 camera open/close rounds at
# 1080p on one object; 1,000 MIDI port rounds with input
# arriving (beside the loopback driver); a whole-screen recording past 2 GiB (writes 2 GB, which
# is why it is not in make test). Each prints its figures and PASS or FAIL.
soak: deps
	@cmake --preset win64 >/dev/null
	@$(STAGE) "build win64 (soaks)" cmake --build --preset win64 -j $(JOBS) --target benches
	@video/tests/make_movies.sh build/win64/test-movies >/dev/null
	@rc=0; \
	  tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/plugin_soak.exe || rc=1; \
	  tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/movie_soak.exe \
	    "Z:$$(echo $(CURDIR)/build/win64/test-movies/raw.avi | tr / '\\')" || rc=1; \
	  tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/capture_soak.exe || rc=1; \
	  WINEDLLOVERRIDES=winmm=n,b tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/midi/midi_soak.exe || rc=1; \
	  cmake --build --preset win64 -j $(JOBS) --target video_export_test && \
	  tools/with-xvfb.sh build/win64/wine-run.sh build/win64/bin/video_export_test.exe \
	    --gtest_also_run_disabled_tests --gtest_filter='*PastTwoGiB*' || rc=1; \
	  exit $$rc

# The fault sweeps whole (ORVANE_FAULT_FULL=1: every call number of every function, not the
# first and last), the sweeps' lines as they run, the summary line per build at the end.
FAULT_LINES := '^(fault sweep|  (crash|hang|leak|false success|known)|[a-z0-9-]+: [0-9]+ calls)'
faults: build-win64 build-win32
	@rc=0; find build/win64/bin build/win32/bin -name 'fault-sweep-*.txt' -delete; \
	  ORVANE_FAULT_FULL=1 $(STAGE) "fault sweeps win64, whole" tools/with-xvfb.sh ctest --preset win64 -L fault -j $(JOBS); \
	  grep -h -E $(FAULT_LINES) build/win64/Testing/Temporary/LastTest.log; \
	  tools/fault-summary.sh win64 || rc=1; \
	  tools/wow64-chroot.sh ensure >/dev/null || exit 1; \
	  ORVANE_FAULT_FULL=1 $(STAGE) "fault sweeps win32, whole" tools/with-xvfb.sh ctest --preset win32 -L fault -j $(JOBS); \
	  grep -h -E $(FAULT_LINES) build/win32/Testing/Temporary/LastTest.log; \
	  tools/fault-summary.sh win32 || rc=1; exit $$rc

clean:
	rm -rf build dist out
