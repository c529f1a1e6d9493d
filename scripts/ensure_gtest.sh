# Sourced: makes sure GoogleTest's headers and libraries are installed (Debian's libgtest-dev).
ensure_gtest() {
    if [ -f /usr/include/gtest/gtest.h ] && ls /usr/lib/*/libgtest.a /usr/lib/libgtest.a >/dev/null 2>&1; then
        return 0
    fi
    if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing libgtest-dev ..." >&2
        # Another apt run (an unattended upgrade, a second build) may hold the package lock
        # for a while: wait for it rather than fail.
        local attempt
        for attempt in $(seq 1 30); do
            if apt-get -o DPkg::Lock::Timeout=60 update -qq &&
                DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 install -y -qq libgtest-dev >/dev/null; then
                return 0
            fi
            echo "apt-get failed (attempt $attempt); retrying in 10 s ..." >&2
            sleep 10
        done
        return 1
    else
        echo "error: GoogleTest is missing; install Debian's libgtest-dev (apt-get install libgtest-dev)." >&2
        return 1
    fi
}
