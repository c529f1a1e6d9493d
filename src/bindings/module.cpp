// Entry point of the `pelmora` extension module.
//
// The module is built against the CPython 3.10 ABI only. Loading it into another
// interpreter must fail cleanly with an ImportError before any Python object is
// touched, because object layouts differ between minor versions. pybind11's module
// macro already opens PyInit_pelmora with a version check; we substitute our own check
// for it (same position: the very first statement of PyInit_pelmora, ahead of the
// pybind11 internals setup) so that the accepted version is pinned to "3.10" here
// rather than derived from whichever headers happened to be on the include path.
#include <Python.h>

#include <cstring>

#include "bindings/bindings.h"

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 10
#error "pelmora must be compiled against the CPython 3.10 headers"
#endif

namespace {

constexpr const char* compiled_python_version = "3.10";

// True when the running interpreter's version string is "3.10" followed by a non-digit
// (so "3.10.13 (main, ...)" passes, "3.100" or "3.1" or "3.11.7" do not).
bool interpreter_is_compatible(const char* runtime_version) {
    const std::size_t length = std::strlen(compiled_python_version);
    if (std::strncmp(runtime_version, compiled_python_version, length) != 0) {
        return false;
    }
    const char next = runtime_version[length];
    return !(next >= '0' && next <= '9');
}

}  // namespace

// Runs inside PyInit_pelmora before anything else; returns from it with an ImportError
// set when the interpreter is not a 3.10 one.
#undef PYBIND11_CHECK_PYTHON_VERSION
#define PYBIND11_CHECK_PYTHON_VERSION                                                          \
    {                                                                                          \
        const char* runtime_version = Py_GetVersion();                                         \
        if (!interpreter_is_compatible(runtime_version)) {                                     \
            PyErr_Format(PyExc_ImportError,                                                    \
                         "Python version mismatch: module was compiled for Python %s, "        \
                         "but the interpreter version is incompatible: %s.",                   \
                         compiled_python_version, runtime_version);                            \
            return nullptr;                                                                    \
        }                                                                                      \
    }

// An exception thrown by a registration function fails the import with an ImportError
// carrying its message (pybind11's module machinery does the translation).
PYBIND11_MODULE(pelmora, m) {
    register_handles(m);
    register_vectors(m);
    register_geometry(m);
    register_paints(m);
    register_shapes(m);
    register_filter(m);
    register_scene(m);
}
