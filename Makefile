# Set-up commands: `make run` and `make test`, on a fresh Debian 12 machine.
SHELL := /bin/bash

# Libraries the daemon is built against, and the tools that build it: all
# that `make run` installs.
DEB_LIBS  := libewf-dev libvmdk-dev libvhdi-dev libqcow-dev libsmraw-dev libbfio-dev \
             libcurl4-openssl-dev zlib1g-dev liblz4-dev libssl-dev \
             libjson-c-dev libxxhash-dev librsync-dev libb2-dev
DEB_BUILD := cmake ninja-build g++ pkg-config ccache
# What the tests and benchmarks are built with.
DEB_TOOLS := libgtest-dev libgmock-dev libbenchmark-dev
# Reference tools the tests compare against.
DEB_TEST  := python3 mdadm user-mode-linux kmod python3-lz4 python3-cryptography qemu-utils parted gdisk fdisk ewf-tools python3-pyftpdlib python3-openssl openssh-server openssh-client jq lz4 xxhash tshark tinyproxy microsocks dante-server clang libclang-rt-14-dev python3-crcmod attr coreutils findutils diffutils bsdextrautils xxd util-linux e2fsprogs libssl-dev openssl
# The line editor's tests type at a terminal in tmux.
DEB_TEST  += tmux ncurses-bin
DEB_TEST  += socat
# Peers off loopback come from a veth pair in a network namespace of the test.
DEB_TEST  += iproute2
# The web console's tests drive headless Chromium.
DEB_TEST  += chromium chromium-driver python3-selenium curl
# rsync deltas are checked against rdiff and timed against rsync.
DEB_TEST  += rdiff rsync
# The SMART runner is checked against the real smartctl.
DEB_TEST  += smartmontools
# A daemon started from a terminal is held back at a chosen system call.
DEB_TEST  += strace
# The README's log rotation runs as written.
DEB_TEST  += logrotate
# `make format` formats with clang-format, which no other list holds.
DEB_FORMAT := clang-format
DEB_RUN   := $(DEB_LIBS) $(DEB_BUILD)
DEB_ALL   := $(DEB_RUN) $(DEB_TOOLS) $(DEB_TEST)

JOBS      ?= $(shell nproc)
LAUNCHER  := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
DBG_DIR   := build/debug
REL_DIR   := build/release
# The daemon alone, for `make run`: no tests, no benchmarks.
RUN_BUILD := build/daemon
# CI builds what `make run` builds, with warnings as errors: some warnings
# only an optimizing build raises.
RUN_CHECK := build/run-check
RUN_CMAKE := -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_TESTS=OFF -DKP_BUILD_BENCH=OFF
KPMO_BIN  := $(RUN_BUILD)/src/opt/kpmo/kpmo
FUZZ_DIR  := build/fuzz
TSAN_DIR  := build/tsan
# Harnesses `make fuzz` runs (default: every one registered) and the seconds each.
FUZZ      ?= $(shell sed -n 's/^kp_add_fuzz.\([A-Za-z0-9_]*\).*/\1/p' tests/fuzz/CMakeLists.txt)
FUZZ_TIME ?= 120

.PHONY: all deps run-deps bench-deps build run-check test run bench tsan fuzz format clean

all: build

# Installs the Debian packages of the list $(1) that are missing. One make at
# a time updates and installs: apt's lists lock does not wait, only dpkg's.
define apt_install_missing
	@missing=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(1) 2>/dev/null | \
	  awk -v want="$(1)" '$$2" "$$3" "$$4 == "install ok installed" { ok[$$1] = 1 } \
	    END { n = split(want, w, " "); for (i = 1; i <= n; i++) if (!(w[i] in ok)) print w[i] }'); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
	  $$SUDO flock /var/lock/kpmo-apt.lock sh -c 'apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "$$@"' \
	    sh $$missing; \
	fi
endef

deps:
	$(call apt_install_missing,$(DEB_ALL))

run-deps:
	$(call apt_install_missing,$(DEB_RUN))

# The reference servers and clients of bench/files_bench.sh.
DEB_BENCH := openssh-server openssh-client nbdkit libnbd-bin

bench-deps:
	$(call apt_install_missing,$(DEB_BENCH))

# A build folder is configured once its packages are in, also under -j.
$(DBG_DIR)/build.ninja $(RUN_CHECK)/build.ninja $(REL_DIR)/build.ninja $(FUZZ_DIR)/build.ninja: | deps
$(RUN_BUILD)/build.ninja: | run-deps

$(DBG_DIR)/build.ninja:
	cmake -S . -B $(DBG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKP_SANITIZE=ON -DKP_WERROR=ON $(LAUNCHER)

$(RUN_BUILD)/build.ninja:
	cmake -S . -B $(RUN_BUILD) $(RUN_CMAKE) -DKP_WERROR=OFF $(LAUNCHER)

$(RUN_CHECK)/build.ninja:
	cmake -S . -B $(RUN_CHECK) $(RUN_CMAKE) -DKP_WERROR=ON $(LAUNCHER)

$(REL_DIR)/build.ninja:
	cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKP_BUILD_TESTS=OFF \
	      -DKP_BUILD_BENCH=ON -DKP_WERROR=ON $(LAUNCHER)

build: deps $(DBG_DIR)/build.ninja
	ninja -C $(DBG_DIR) -j $(JOBS)

# `make run`'s build with warnings as errors.
run-check: deps $(RUN_CHECK)/build.ninja
	ninja -C $(RUN_CHECK) -j $(JOBS) kpmo

test: build run-check
	cd $(DBG_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# The daemon in the foreground from RUN_DIR, provisioned there on first use
# (src/opt/kpmo/kpmo-run.sh); ARGS go to kpmo, their file names taken from
# the folder make runs in. A start that fails (one runs already, a
# configuration it cannot use) is a failed recipe, make's own "Error 1".
# The daemon is a plain foreground program in make's own process group: the
# recipe and the script exec it, so Ctrl-C and a hang-up at the terminal,
# which reach the whole group, and a SIGTERM that make passes on to its
# recipe (timeout, kill) reach the daemon, which stops cleanly; make then
# reports its own interrupt as for any target.
RUN_DIR   ?= build/run
run: run-deps $(RUN_BUILD)/build.ninja
	ninja -C $(RUN_BUILD) -j $(JOBS) kpmo
	exec src/opt/kpmo/kpmo-run.sh $(KPMO_BIN) $(RUN_DIR) $(ARGS)

# Every benchmark races the project against a reference in turns and prints
# speed ratios (project / reference): the gbenchmark programs, then the
# whole-process scripts bench/*_bench.sh.
bench: deps bench-deps $(REL_DIR)/build.ninja
	ninja -C $(REL_DIR) -j $(JOBS) kpmo_bench
	$(REL_DIR)/bench/kpmo_bench $(BENCH_ARGS)
	@for s in bench/*_bench.sh; do echo "== $$s"; sh "$$s" $(REL_DIR) || exit 1; done

# The whole suite, programs and peers included, built with ThreadSanitizer
# in build/tsan: a race report ends the process that met it, and fails its
# test. Not part of CI, whose time it would pass; tests that measure memory
# skip there (its allocator keeps its own).
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKP_TSAN=ON -DKP_WERROR=ON $(LAUNCHER)
	ninja -C $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer runs of the harnesses in tests/fuzz (clang, ASan+UBSan); not part
# of CI. Each grows a scratch copy of its committed corpus; the inputs that
# crash land in build/fuzz/crashes/<name>/ and fail the run.
$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	      -DKP_FUZZ=ON -DKP_WERROR=ON $(LAUNCHER)

fuzz: deps $(FUZZ_DIR)/build.ninja
	@[ -n "$(strip $(FUZZ))" ] || { echo "fuzz: no harness registered in tests/fuzz" >&2; exit 1; }
	ninja -C $(FUZZ_DIR) -j $(JOBS) $(addsuffix _fuzz,$(FUZZ))
	@rc=0; for f in $(FUZZ); do \
	  echo "== fuzz $$f: $(FUZZ_TIME) s"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$f $(FUZZ_DIR)/crashes/$$f $(FUZZ_DIR)/tmp && \
	  cp -r tests/fuzz/corpus/$$f/. $(FUZZ_DIR)/corpus/$$f/ && \
	  KP_TEST_TMP=$(CURDIR)/$(FUZZ_DIR)/tmp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(FUZZ_DIR)/tests/fuzz/$${f}_fuzz -max_total_time=$(FUZZ_TIME) \
	    -artifact_prefix=$(FUZZ_DIR)/crashes/$$f/ $(FUZZ_DIR)/corpus/$$f \
	  || { echo "fuzz $$f: FAILED (inputs in $(FUZZ_DIR)/crashes/$$f/)" >&2; rc=1; }; \
	done; exit $$rc

format:
	$(call apt_install_missing,$(DEB_FORMAT))
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# What the build made: its trees, never a run folder (build/run, or RUN_DIR
# wherever it is), which holds the password, the key and the logs. A tree
# that holds RUN_DIR is kept whole, and said so; build/ goes once empty.
BUILD_TREES := $(DBG_DIR) $(REL_DIR) $(RUN_BUILD) $(RUN_CHECK) $(TSAN_DIR) $(FUZZ_DIR)
clean:
	@run=$$(realpath -m -- '$(RUN_DIR)'); \
	for t in $(BUILD_TREES); do \
	  [ -e "$$t" ] || continue; \
	  case "$$run/" in \
	  "$$(realpath -m -- "$$t")"/*) echo "clean: $$t holds the run folder $(RUN_DIR): kept" >&2 ;; \
	  *) echo "rm -rf $$t"; rm -rf -- "$$t" ;; \
	  esac; \
	done; \
	[ "$$run" = "$$(realpath -m build)" ] || rmdir build 2>/dev/null || true
