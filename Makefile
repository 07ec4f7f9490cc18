# The two everyday commands, over CMake presets. Everything else is a CMake target.
BUILD := build
ARCH ?= armv7-a
# Tests run one per core: most are single-threaded, QEMU's runs one CPU thread.
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo image clean

all: build

deps:
	@tools/install-deps $(BUILD)

configure: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake --preset default

build: configure
	@cmake --build --preset default

test: build
	@ctest --preset default -j $(JOBS)
	@echo; echo "Decoder throughput (decoded MB/s; the commands' figures exclude their start-up):"
	@cat $(BUILD)/bench/decode_throughput.txt

demo: build
	@tools/demo $(BUILD)

image: build
	@[ -n "$(KERNEL)" ] || { echo "usage: make image KERNEL=path [OUT=path] [ARCH=armv7-a|armv5te|armv4] [BSS=bytes]" >&2; exit 2; }
	@tools/make-image --build $(BUILD) --arch $(ARCH) --kernel "$(KERNEL)" $(if $(OUT),--out "$(OUT)") $(if $(BSS),--bss $(BSS))

clean:
	rm -rf $(BUILD)
