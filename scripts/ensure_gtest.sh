# Sourced: makes sure GoogleTest's headers and libraries are installed (Debian's libgtest-dev).
ensure_gtest() {
    if [ -f /usr/include/gtest/gtest.h ] && ls /usr/lib/*/libgtest.a /usr/lib/libgtest.a >/dev/null 2>&1; then
        return 0
    fi
    if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing libgtest-dev ..." >&2
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
    else
        echo "error: GoogleTest is missing; install Debian's libgtest-dev (apt-get install libgtest-dev)." >&2
        return 1
    fi
}
