// The `from_json` texts of the transform classes, Capping, Categories, LocalGrid, PolygonSelector and
// Unfold, read through the classes themselves: the native module runs in an embedded interpreter, so
// the text goes through the same entry, reader and checks as a user's call. The first byte picks the
// class ('A' the first, 'B' the second, and so on round the list); the rest is the text (a text that
// is not UTF-8 is skipped). A read may fail only with InvalidInput; what reads must write, and its
// written text must read back to the same text.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The build links the binding layer into the targets that include from it.
#include "orvanta/py/frame/errors.hpp"

extern "C" PyObject* PyInit__orvanta(void);

namespace {

constexpr const char* kClasses[] = {
    "NormalScore", "HermiteAnamorphosis", "BoxCox", "Declustering", "KernelDensity", "GaussianMixture",
    "PCA", "MAF", "PPMT", "GaussianImputer", "StepwiseConditional", "Trend", "UniformConditioning",
    "Capping", "Categories", "LocalGrid", "PolygonSelector", "Unfold",
};
constexpr std::size_t kCount = sizeof(kClasses) / sizeof(kClasses[0]);

PyObject* classes[kCount];
PyObject* invalid_input = nullptr;

[[noreturn]] void fail(const std::string& what) {
    if (PyErr_Occurred()) PyErr_Print();
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

std::string utf8(PyObject* text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    return s ? std::string(s, static_cast<std::size_t>(n)) : std::string("<not text>");
}

// `cls.from_json(text)`, or null with the error left set.
PyObject* from_json(PyObject* cls, PyObject* text) { return PyObject_CallMethod(cls, "from_json", "O", text); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The package's Python files are read from the source tree, without its __init__; the native
    // module is built in. `orvanta._memory` stands in with a fixed 1 GiB, below the fuzzer's memory
    // limit, so a size that passes the memory check cannot exhaust the run.
    if (PyImport_AppendInittab("orvanta._orvanta", &PyInit__orvanta) != 0) std::abort();
    // Python's own allocator keeps objects in mapped arenas that the leak checker does not scan: every
    // object the interpreter holds would read as a leak.
    setenv("PYTHONMALLOC", "malloc", 1);
    Py_InitializeEx(0);
    const std::string setup = std::string("import sys, types\n") +
                              "package = types.ModuleType('orvanta')\n"
                              "package.__path__ = ['" ORVANTA_PYTHON_PACKAGE_DIR "']\n"
                              "sys.modules['orvanta'] = package\n"
                              "memory = types.ModuleType('orvanta._memory')\n"
                              "memory.available = lambda: 1 << 30\n"
                              "package._memory = memory\n"
                              "sys.modules['orvanta._memory'] = memory\n"
                              "import orvanta._orvanta\n"
                              "import orvanta.errors\n";
    PyObject* code = Py_CompileString(setup.c_str(), "<fuzz>", Py_file_input);
    PyObject* globals = code ? PyModule_GetDict(PyImport_AddModule("__main__")) : nullptr;
    PyObject* done = globals ? PyEval_EvalCode(code, globals, globals) : nullptr;
    if (!done) fail("the interpreter could not be set up");
    Py_DECREF(done);
    Py_DECREF(code);
    PyObject* native = PyImport_ImportModule("orvanta._orvanta");
    PyObject* errors = PyImport_ImportModule("orvanta.errors");
    if (!native || !errors) fail("the modules did not import");
    for (std::size_t i = 0; i < kCount; ++i)
        if (!(classes[i] = PyObject_GetAttrString(native, kClasses[i]))) fail(std::string("no class ") + kClasses[i]);
    if (!(invalid_input = PyObject_GetAttrString(errors, "InvalidInput"))) fail("no InvalidInput");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t k = static_cast<std::uint8_t>(data[0] - 'A') % kCount;
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data + 1), static_cast<Py_ssize_t>(size - 1),
                                          "strict");
    if (!text) {
        PyErr_Clear();
        return 0;
    }
    PyObject* object = from_json(classes[k], text);
    Py_DECREF(text);
    if (!object) {
        if (PyErr_ExceptionMatches(invalid_input)) {
            PyErr_Clear();
            return 0;
        }
        fail(std::string(kClasses[k]) + ".from_json raised other than InvalidInput");
    }
    PyObject* first = PyObject_CallMethod(object, "to_json", nullptr);
    Py_DECREF(object);
    if (!first) fail(std::string(kClasses[k]) + ".to_json failed on a read object");
    PyObject* back = from_json(classes[k], first);
    if (!back) fail(std::string(kClasses[k]) + ": a written text does not read back: " + utf8(first));
    PyObject* second = PyObject_CallMethod(back, "to_json", nullptr);
    Py_DECREF(back);
    if (!second) fail(std::string(kClasses[k]) + ".to_json failed on a read-back object");
    if (PyUnicode_Compare(first, second) != 0)
        fail(std::string(kClasses[k]) + ": a text changes on its way back\n first:  " + utf8(first) +
             "\n second: " + utf8(second));
    Py_DECREF(first);
    Py_DECREF(second);
    return 0;
}
