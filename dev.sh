#!/usr/bin/env bash
# Sets up a virtual environment for one interpreter, installs voxkern into it
# from this checkout, and runs a job.
#
#   ./dev.sh demo               the example: filters a synthetic volume, writes a figure
#   ./dev.sh test [args]        the whole test suite (extra args go to pytest)
#   ./dev.sh dev [args]         the edit-test loop: an editable install that rebuilds
#                               what changed when voxkit is imported (build/editable),
#                               then pytest (extra args go to pytest). A Python-only
#                               edit is tested again in seconds, a C++ edit
#                               recompiles only its objects.
#   ./dev.sh asan [args]        the test suite against an AddressSanitizer and
#                               UndefinedBehaviorSanitizer build (own venv and build
#                               directory; any report fails the run)
#
# The benchmarks (extra args go to the script; --help lists them):
#
#   ./dev.sh bench [args]       bench/bench.py: average, variance and hessian against
#                               the plain loops, scipy and numpy; peak memory
#   ./dev.sh vesselness [args]  bench/vesselness.py: frangi/sato/meijering against
#                               scikit-image on the MNI152 template
#   ./dev.sh slabs [args]       bench/slabs.py: peak memory and time of frangi at 3 scales
#   ./dev.sh measures [args]    bench/measures.py: the compiled vesselness step against
#                               the NumPy one
#   ./dev.sh interrupt [args]   bench/interrupt.py: pauses of other threads, Ctrl-C
#                               latency and dask schedulers
#
# test, bench and asan also build the test-only module _voxkern_reference,
# which a plain "pip install ." leaves out. VERBOSE=1 shows pip's build output.
#
# PYTHON selects the interpreter (default: python3), e.g. PYTHON=python3.8.
set -euo pipefail
cd "$(dirname "$0")"

job=${1:-test}
[ $# -gt 0 ] && shift
python=${PYTHON:-python3}
if ! "$python" -c 'import sys' 2>/dev/null; then
    # An interpreter named like python3.8 that is installed but not on PATH,
    # as pyenv keeps them.
    if command -v pyenv >/dev/null; then
        version=$(pyenv versions --bare | grep -E "^${python#python}(\.|$)" | tail -n 1 || true)
        [ -n "$version" ] && python="$(pyenv root)/versions/$version/bin/python"
    fi
fi
"$python" -c 'import sys; assert sys.version_info >= (3, 8), sys.version' || {
    echo "dev.sh: no usable interpreter '$python'" >&2
    exit 2
}

tag=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=".venv-$tag"
[ "$job" = asan ] && venv="$venv-asan"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
[ "$job" = dev ] || "$venv/bin/python" -m pip install --quiet --upgrade pip
quiet=--quiet
[ -n "${VERBOSE:-}" ] && quiet=-v
with_tests=(--config-settings=cmake.define.VOXKERN_TEST_MODULES=ON)

case "$job" in
    demo)
        "$venv/bin/python" -m pip install $quiet ".[demo]"
        exec "$venv/bin/python" examples/demo.py "$@"
        ;;
    test)
        "$venv/bin/python" -m pip install $quiet "${with_tests[@]}" ".[test]"
        exec "$venv/bin/python" -m pytest "$@"
        ;;
    dev)
        # The build requirements live in the venv, so that the editable
        # install can rebuild without an isolated environment.
        if ! "$venv/bin/python" -c 'import scikit_build_core, pybind11, pytest, scipy, dask' 2>/dev/null; then
            "$venv/bin/python" -m pip install --quiet --upgrade pip
            "$venv/bin/python" -m pip install $quiet "scikit-build-core>=0.8" "pybind11>=2.11,<3" \
                "cmeel-eigen==3.4.0.2" cmake ninja
            "$venv/bin/python" -m pip install $quiet "${with_tests[@]}" ".[test]"
        fi
        if [ ! -f build/editable/build.ninja ] || ! "$venv/bin/python" -c 'import voxkit, sys; sys.exit("python/voxkit" not in voxkit.__file__)' 2>/dev/null; then
            "$venv/bin/python" -m pip install $quiet --no-build-isolation --no-deps "${with_tests[@]}" \
                --config-settings=build-dir=build/editable \
                --config-settings=editable.rebuild=true \
                --config-settings=editable.verbose=false \
                -e .
        fi
        exec "$venv/bin/python" -m pytest "$@"
        ;;
    asan)
        sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
        "$venv/bin/python" -m pip install $quiet "${with_tests[@]}" \
            --config-settings=build-dir="build/asan-{wheel_tag}" \
            --config-settings=cmake.build-type=RelWithDebInfo \
            --config-settings=cmake.define.CMAKE_CXX_FLAGS="$sanitize" \
            --config-settings=cmake.define.CMAKE_SHARED_LINKER_FLAGS="$sanitize" \
            ".[test]"
        # The interpreter is not built with the sanitizers: their runtime has
        # to come first, with the C++ runtime it intercepts.
        LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
        ASAN_OPTIONS=detect_leaks=0 \
        UBSAN_OPTIONS=print_stacktrace=1 \
            exec "$venv/bin/python" -m pytest "$@"
        ;;
    slabs)
        "$venv/bin/python" -m pip install $quiet .
        exec "$venv/bin/python" bench/slabs.py "$@"
        ;;
    measures)
        "$venv/bin/python" -m pip install $quiet "${with_tests[@]}" .
        exec "$venv/bin/python" bench/measures.py "$@"
        ;;
    bench)
        "$venv/bin/python" -m pip install $quiet "${with_tests[@]}" ".[bench]"
        exec "$venv/bin/python" bench/bench.py "$@"
        ;;
    vesselness)
        "$venv/bin/python" -m pip install $quiet ".[bench]"
        exec "$venv/bin/python" bench/vesselness.py "$@"
        ;;
    interrupt)
        "$venv/bin/python" -m pip install $quiet ".[dask]"
        exec "$venv/bin/python" bench/interrupt.py "$@"
        ;;
    *)
        echo "usage: ./dev.sh demo|test|dev|asan|bench|vesselness|slabs|measures|interrupt [args]" >&2
        exit 2
        ;;
esac
