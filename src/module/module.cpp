// The extension module _korvane: argument conversion, the calls into the core, and the
// hand-over of compact JSON text to json.loads. Built against the stable ABI (3.9).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"
#include "core/summary/summary.hpp"
#include "core/support/text.hpp"

#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
#error "the module reads real files: it must not be built with the fuzz build's checksum skip"
#endif

namespace {

using namespace korvane;

// Owned reference, released on scope exit.
struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : p(o) {}
    ~Ref() {
        if (p) Py_DecRef(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    PyObject* release() {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
    explicit operator bool() const { return p != nullptr; }
};

void raise(PyObject* type, const std::string& message) {
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type, text.p);
}

// The message of a failure becomes the single argument of a RuntimeError.
PyObject* to_py_err(const std::string& message) {
    raise(PyExc_RuntimeError, message);
    return nullptr;
}

// Binds a call's positional and keyword arguments to named parameters; missing ones stay null
// (borrowed references). Explicit None is a given value, not an omitted one.
bool bind_args(const char* fname, PyObject* args, PyObject* kwargs, const std::vector<const char*>& names,
               std::vector<PyObject*>& out) {
    out.assign(names.size(), nullptr);
    Py_ssize_t npos = PyTuple_Size(args);
    if (npos < 0) return false;
    if (static_cast<std::size_t>(npos) > names.size()) {
        raise(PyExc_TypeError, std::string(fname) + "() takes at most " + std::to_string(names.size()) +
                                   " arguments (" + std::to_string(npos) + " given)");
        return false;
    }
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Ref kb(PyUnicode_Check(key) ? PyUnicode_AsUTF8String(key) : nullptr);
            if (!kb) {
                PyErr_Clear();
                raise(PyExc_TypeError, std::string(fname) + "() keywords must be strings");
                return false;
            }
            std::string_view k(PyBytes_AsString(kb.p), static_cast<std::size_t>(PyBytes_Size(kb.p)));
            std::size_t idx = names.size();
            for (std::size_t i = 0; i < names.size(); ++i)
                if (k == names[i]) idx = i;
            if (idx == names.size()) {
                raise(PyExc_TypeError,
                      std::string(fname) + "() got an unexpected keyword argument '" + std::string(k) + "'");
                return false;
            }
            if (out[idx]) {
                raise(PyExc_TypeError,
                      std::string(fname) + "() got multiple values for argument '" + std::string(k) + "'");
                return false;
            }
            out[idx] = value;
        }
    }
    if (!out[0]) {
        raise(PyExc_TypeError,
              std::string(fname) + "() missing required argument '" + names[0] + "' (pos 1)");
        return false;
    }
    return true;
}

bool is_str(PyObject* o) { return PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_UNICODE_SUBCLASS; }

// A str's UTF-8 bytes; lone surrogates leave the interpreter's UnicodeEncodeError raised.
std::optional<std::string> str_bytes(PyObject* o) {
    Ref b(PyUnicode_AsUTF8String(o));
    if (!b) return std::nullopt;
    return std::string(PyBytes_AsString(b.p), static_cast<std::size_t>(PyBytes_Size(b.p)));
}

std::optional<std::string> to_text(PyObject* o, const char* param) {
    if (!is_str(o)) {
        raise(PyExc_TypeError, std::string("argument '") + param + "' must be str");
        return std::nullopt;
    }
    return str_bytes(o);
}

// A Python bool, or a NumPy boolean scalar (type "bool_" or "bool" of module "numpy").
std::optional<bool> to_bool(PyObject* o, const char* param) {
    if (PyBool_Check(o)) return o == Py_True;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    bool numpy_bool = false;
    {
        Ref mod(PyObject_GetAttrString(type, "__module__"));
        Ref name(PyObject_GetAttrString(type, "__name__"));
        if (mod && name && is_str(mod.p) && is_str(name.p)) {
            auto m = str_bytes(mod.p);
            auto n = str_bytes(name.p);
            numpy_bool = m && n && *m == "numpy" && (*n == "bool_" || *n == "bool");
        }
        PyErr_Clear();
    }
    if (numpy_bool) {
        Ref fn(PyObject_GetAttrString(o, "__bool__"));
        if (!fn) return std::nullopt;
        Ref r(PyObject_CallObject(fn.p, nullptr));
        if (!r) return std::nullopt;
        if (PyBool_Check(r.p)) return r.p == Py_True;
    }
    raise(PyExc_TypeError, std::string("argument '") + param + "' must be bool");
    return std::nullopt;
}

// An optional flag: its default when the argument was not given.
std::optional<bool> flag_or(PyObject* o, const char* param, bool fallback) {
    return o ? to_bool(o, param) : std::optional<bool>(fallback);
}

std::optional<std::vector<std::string>> to_text_list(PyObject* o, const char* param) {
    auto refuse = [&] {
        raise(PyExc_TypeError, std::string("argument '") + param + "' must be a sequence of str");
        return std::nullopt;
    };
    if (is_str(o) || !PySequence_Check(o)) return refuse();
    std::vector<std::string> out;
    // The length is the object's own claim, a hint only: a sequence may report any size, so
    // only a modest reservation is made from it and the list grows with the items it yields.
    Py_ssize_t hint = PyObject_Size(o);
    if (hint < 0) PyErr_Clear();
    else out.reserve(static_cast<std::size_t>(hint < 1024 ? hint : 1024));
    Ref it(PyObject_GetIter(o));
    if (!it) return std::nullopt;
    while (PyObject* raw = PyIter_Next(it.p)) {
        Ref item(raw);
        if (!is_str(item.p)) return refuse();
        auto text = str_bytes(item.p);
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return out;
}

// Hands the JSON text to json.loads, imported afresh on every call.
PyObject* json_loads(const std::string& text) {
    Ref name(PyUnicode_FromString("json"));
    if (!name) return nullptr;
    Ref json(PyImport_Import(name.p));
    if (!json) return nullptr;
    Ref loads(PyObject_GetAttrString(json.p, "loads"));
    if (!loads) return nullptr;
    Ref s(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!s) return nullptr;
    Ref args(PyTuple_New(1));
    if (!args) return nullptr;
    PyTuple_SetItem(args.p, 0, s.release());
    return PyObject_Call(loads.p, args.p, nullptr);
}

// Asked by the core between files and while it waits on its HDF5 worker: the interpreter runs
// the handlers of the signals that arrived (SIGINT's raises KeyboardInterrupt), and an
// exception they raise ends the call.
bool python_interrupted() { return PyErr_CheckSignals() != 0; }

// The failure of a call: the exception a signal handler raised, or the core's error.
PyObject* call_failed(const KorvaneError& error) {
    if (PyErr_Occurred()) return nullptr;
    return to_py_err(error.message());
}

// Runs a call body, turning any C++ exception into a Python exception instead of ending
// the process.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise(PyExc_RuntimeError, std::string("internal error: ") + e.what());
    } catch (...) {
        raise(PyExc_RuntimeError, "internal error");
    }
    return nullptr;
}

PyObject* py_inspect(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> a;
        if (!bind_args("inspect", args, kwargs, {"path", "format", "include_paths", "summary"}, a)) return nullptr;
        auto path = to_text(a[0], "path");
        if (!path) return nullptr;
        std::string format_name = "auto";
        if (a[1]) {
            auto f = to_text(a[1], "format");
            if (!f) return nullptr;
            format_name = std::move(*f);
        }
        auto include_paths = flag_or(a[2], "include_paths", false);
        if (!include_paths) return nullptr;
        auto summary = flag_or(a[3], "summary", false);
        if (!summary) return nullptr;
        InspectOptions options;
        options.max_bytes = kDefaultMaxBytes;
        options.include_paths = *include_paths;
        if (!(format_name.size() == 4 && text::iequals_ascii(format_name, "auto"))) {
            auto f = sim_format_from_str(format_name);
            if (!f) return to_py_err(f.error());
            options.format = *f;
        }
        auto result = inspect_path(*path, options, python_interrupted);
        if (!result) return call_failed(result.error());
        std::string json = *summary ? to_json(summarize_result(*result)) : to_json(*result);
        return json_loads(json);
    });
}

PyObject* py_scan(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::vector<PyObject*> a;
        if (!bind_args("scan", args, kwargs, {"paths", "recursive", "include_paths", "summary"}, a)) return nullptr;
        auto paths = to_text_list(a[0], "paths");
        if (!paths) return nullptr;
        auto recursive = flag_or(a[1], "recursive", true);
        if (!recursive) return nullptr;
        auto include_paths = flag_or(a[2], "include_paths", false);
        if (!include_paths) return nullptr;
        auto summary = flag_or(a[3], "summary", false);
        if (!summary) return nullptr;
        ScanOptions options = ScanOptions::defaults();
        options.inspect_options.max_bytes = kDefaultMaxBytes;
        options.inspect_options.format.reset();
        options.inspect_options.include_paths = *include_paths;
        options.recursive = *recursive;
        options.include_paths = *include_paths;
        auto results = scan_paths(*paths, std::move(options), python_interrupted);
        if (!results) return call_failed(results.error());
        JsonWriter w;
        w.begin_array();
        for (const auto& r : *results) {
            if (*summary) write_json(w, summarize_result(r));
            else write_json(w, r);
        }
        w.end_array();
        return json_loads(w.text());
    });
}

PyMethodDef kMethods[] = {
    {"inspect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_inspect)), METH_VARARGS | METH_KEYWORDS,
     "inspect(path, format=\"auto\", include_paths=False, summary=False)\n--\n\n"},
    {"scan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_scan)), METH_VARARGS | METH_KEYWORDS,
     "scan(paths, recursive=True, include_paths=False, summary=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 rather than -1: with -1 the interpreter never calls PyInit__korvane again but
// copies the first module's dictionary into a new module, so a re-import would hand out a
// different module object and a sub-interpreter would silently get functions bound to the
// main interpreter's module. With 0 every initialisation comes here and is answered below.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_korvane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module is created once per process; its creating interpreter is remembered so that
// another (sub-)interpreter is refused rather than handed objects it does not own.
PyObject* g_module = nullptr;
std::int64_t g_interpreter_id = -1;

bool add_function(PyObject* module, PyMethodDef* def) {
    Ref modname(PyModule_GetNameObject(module));
    if (!modname) return false;
    Ref fn(PyCMethod_New(def, module, modname.p, nullptr));
    if (!fn) return false;
    Ref all_name(PyUnicode_FromString("__all__"));
    if (!all_name) return false;
    Ref all(PyObject_GetAttr(module, all_name.p));
    if (!all) {
        PyErr_Clear();
        all.p = PyList_New(0);
        if (!all || PyObject_SetAttr(module, all_name.p, all.p) < 0) return false;
    }
    Ref name(PyUnicode_FromString(def->ml_name));
    if (!name || PyList_Append(all.p, name.p) < 0) return false;
    return PyObject_SetAttr(module, name.p, fn.p) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__korvane(void) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    if (g_module) {
        if (id != g_interpreter_id) {
            PyErr_SetString(PyExc_ImportError, "_korvane cannot be loaded in more than one interpreter per process");
            return nullptr;
        }
        Py_IncRef(g_module);
        return g_module;
    }
    Ref module(PyModule_Create2(&kModuleDef, PYTHON_ABI_VERSION));
    if (!module) return nullptr;
    for (PyMethodDef* def = kMethods; def->ml_name; ++def)
        if (!add_function(module.p, def)) return nullptr;
    g_interpreter_id = id;
    g_module = module.p;
    Py_IncRef(g_module);  // the statics hold their own reference
    return module.release();
}
