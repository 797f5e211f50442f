// The Python module: argument conversion and class bindings only. Each
// `sample` delegates to an adapter in adapters.cpp.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pyglue/stop.hpp"
#include "pyglue/target.hpp"
#include "quorvel/adapters.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quorvel {

// An argument kept as the Python object given and converted in the body,
// where an error can name the setting. `Shown` only sets the type that the
// generated signature shows.
template <class Shown>
struct arg_as {
    // An owned reference, so the argument stays alive for as long as this holder does, whatever
    // the caller does with its own reference in the meantime.
    py::object obj;
};

// The object a method runs on. `reader` and `writer` refuse an object that
// has no record (one made by Cls.__new__(Cls) alone); `writer` also refuses
// one whose record is running a `sample` call. `any_self` takes the object
// as it is, for __setstate__.
enum class access_t { any, read, write };

// `Access` is a compile-time tag, so the signature of a bound lambda alone decides which checks
// its object goes through. The checks run in the type caster below, while the arguments are loaded
// and before the lambda's body starts.
template <class Rec, access_t Access>
struct self_arg {
    // A borrowed handle: the caller's argument keeps the object alive during the call, so an
    // instance must not be stored beyond it.
    py::handle obj;
    // Stays null under `access_t::any`, where the object may have no record at all; the other two
    // modes fill it before the body runs.
    Rec* rec = nullptr;

    // Neither operator tests for null, so both are for readers and writers; code holding an
    // `any_self` must go through `holder_of` instead.
    Rec& operator*() const { return *rec; }
    Rec* operator->() const { return rec; }
};

// For getters, and for `sample`, which takes the busy flag itself.
template <class Rec>
using reader = self_arg<Rec, access_t::read>;
// For setters: the idle check comes with the argument, so a setter's body needs no check of its
// own.
template <class Rec>
using writer = self_arg<Rec, access_t::write>;
// The body has to repeat by hand the checks this mode skips.
template <class Rec>
using any_self = self_arg<Rec, access_t::any>;

using pyglue::short_repr;
using pyglue::type_name;

// The record slot of an instance of Rec's class, constructed or not.
template <class Rec>
py::detail::value_and_holder holder_of(py::handle obj)
{
    // The caller must already know that `obj` is an instance of Rec's class or a subclass: the
    // cast to pybind11's instance layout below is unchecked. The caster's `load` tests this with
    // PyObject_TypeCheck before it comes here.
    const py::detail::type_info* tinfo = py::detail::get_type_info(typeid(Rec));
    return reinterpret_cast<py::detail::instance*>(obj.ptr())->get_value_and_holder(tinfo);
}

// Raised as std::runtime_error, which pybind11 turns into a RuntimeError. The name is that of the
// object's own type, so a Python subclass is reported under its own name.
[[noreturn]] void refuse_uninitialised(py::handle obj)
{
    const std::string name = type_name(obj);
    throw std::runtime_error("This " + name + " object is not initialised: create it with " + name
                             + "(...) or restore a state with __setstate__; " + name + ".__new__("
                             + name + ") alone gives no usable object.");
}

}  // namespace quorvel

namespace pybind11 {
namespace detail {

// Lets any object through unconverted. Inside a std::optional, None is taken by the optional's
// caster first and arrives as an empty optional; as a plain argument None arrives as an object,
// and the body has to refuse it.
template <class Shown>
struct type_caster<quorvel::arg_as<Shown>> {
    PYBIND11_TYPE_CASTER(quorvel::arg_as<Shown>, make_caster<Shown>::name);

    // Accepting everything means pybind11 never rejects the call over this argument with its
    // generic "incompatible function arguments" error; the conversion in the body raises the one
    // that names the setting.
    bool load(handle src, bool)
    {
        value.obj = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const quorvel::arg_as<Shown>& src, return_value_policy, handle)
    {
        // pybind11 expects `cast` to hand back a new reference, hence the increment; returning the
        // bare handle would leave the count one short.
        return src.obj.inc_ref();
    }
};

// Finds the record behind `self` and applies the checks that `Access` asks for. Exceptions thrown
// here leave the dispatcher like those of a function body, so the caller sees the specific
// message.
template <class Rec, quorvel::access_t Access>
struct type_caster<quorvel::self_arg<Rec, Access>> {
    using value_type = quorvel::self_arg<Rec, Access>;
    // Generated signatures show the class itself, not the wrapper type.
    static constexpr auto name = make_caster<Rec>::name;

    bool load(handle src, bool)
    {
        const type_info* tinfo = get_type_info(typeid(Rec));
        // An object of another type is no match rather than a failure here: returning false gives
        // the usual pybind11 TypeError. The test must come before `holder_of`, which reads the
        // object's memory as a pybind11 instance.
        if (tinfo == nullptr || !PyObject_TypeCheck(src.ptr(), tinfo->type)) {
            return false;
        }
        value.obj = src;
        // Leaves before the record is looked up, since `__setstate__` has to work on an object
        // that has none yet.
        if (Access == quorvel::access_t::any) {
            return true;
        }
        const value_and_holder v_h = quorvel::holder_of<Rec>(src);
        // `Cls.__new__(Cls)` allocates the instance but runs no constructor, so the holder flag is
        // still false and the value pointer leads to no record. Without this test `value.rec`
        // would be dereferenced as null later on.
        if (!v_h.holder_constructed()) {
            quorvel::refuse_uninitialised(src);
        }
        value.rec = v_h.value_ptr<Rec>();
        // Comes after the record pointer is set because the busy flag lives in the record. Readers
        // skip it, so settings can still be read from inside a running target.
        if (Access == quorvel::access_t::write) {
            quorvel::check_idle(*value.rec);
        }
        return true;
    }

    // Whatever form the bound function asks for, the caster gives a reference to its own `value`;
    // a lambda taking `reader<Rec>` by value copies the small handle and pointer pair, not the
    // record.
    template <typename>
    using cast_op_type = value_type&;
    operator value_type&() { return value; }

private:
    value_type value;
};

}  // namespace detail
}  // namespace pybind11

namespace quorvel {
namespace {

using opt_vec_t = std::optional<ColVec_t>;
using opt_mat_t = std::optional<Mat_t>;
using int_arg = arg_as<size_t>;
using opt_int_arg = std::optional<int_arg>;
using vec_arg = arg_as<ColVec_t>;
using mat_arg = arg_as<Mat_t>;
using func_arg = arg_as<py::function>;

// All 64 bits set, 18446744073709551615. As a maximum it makes the range test in `count_from_py`
// true for whatever value fits in 64 bits, leaving the conversion itself as the only upper limit.
constexpr unsigned long long any_u64 = ~0ULL;
// HMC's engine counts leapfrog steps in 32 bits.
constexpr unsigned long long leap_max = UINT32_MAX;

// ---------------------------------------------------------------------------
// Conversions of settings, each naming the setting in its error.

// Any Python integer (anything with __index__, so NumPy integers too) within
// 0..max: a non-integer is a TypeError, a value out of range a ValueError.
size_t count_from_py(py::handle value, const std::string& name, const unsigned long long max = any_u64)
{
    // A float is refused even when it is whole: 1000.0 has no `__index__`, so it is a TypeError,
    // while True has one and counts as 1.
    if (!PyIndex_Check(value.ptr())) {
        throw py::type_error(name + " must be an integer, got " + type_name(value) + " "
                             + short_repr(value) + ".");
    }
    // `__index__` may be Python code and may raise; that exception is passed on as it is.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    // The sign is tested before the C conversion because PyLong_AsUnsignedLongLong fails on
    // negative and on oversized integers alike. After it, -1 could not be told from 2**64, and
    // each needs its own message.
    const int negative = PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) {
        throw py::error_already_set();
    }
    if (negative) {
        throw py::value_error(name + " must be a non-negative integer, got " + short_repr(index) + ".");
    }
    // With negatives gone, an error here means that the integer needs more than 64 bits. It is
    // cleared, and control falls to the same refusal as a value that fits but exceeds `max`: for
    // n_leap, whose limit is 4294967295, both 2**32 and 2**70 end there.
    const unsigned long long result = PyLong_AsUnsignedLongLong(index.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();  // beyond 64 bits
    } else if (result <= max) {
        return static_cast<size_t>(result);
    }
    throw py::value_error(name + " = " + short_repr(index) + " is too large: at most "
                          + std::to_string(max) + ".");
}

// An empty result is not zero: it tells the adapter to use the count stored in the record, whereas
// an explicit 0 is passed on as a count.
opt_count_t count_from_py(const opt_int_arg& value, const std::string& name)
{
    if (!value) {
        return std::nullopt;
    }
    return count_from_py(value->obj, name);
}

// A real number from the pickled state: a float, an int or anything with
// __float__. Only an object that has no such conversion is reported as a
// TypeError naming the field; an exception raised by its own conversion
// propagates unchanged.
fp_t real_from_py(py::handle value, const std::string& name)
{
    // Float subclasses such as NumPy's float64 are read directly too, without calling a
    // `__float__` they may define.
    if (PyFloat_Check(value.ptr())) {
        return PyFloat_AS_DOUBLE(value.ptr());
    }
    // Both levels need testing: a type may have no number table, or one without either conversion.
    // A str is of the second kind, since its table is there for the % operator.
    const PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
    if (nb == nullptr || (nb->nb_float == nullptr && nb->nb_index == nullptr)) {
        throw py::type_error(name + " must be a float, got " + type_name(value) + ".");
    }
    const double result = PyFloat_AsDouble(value.ptr());
    // -1.0 is a legitimate value as well as the C API's error marker, so the pending exception
    // decides which one it is.
    if (result == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return result;
}

// Converts through pybind11's Eigen caster, with conversion allowed, so lists and integer arrays
// work too. Emptiness and NaN are not looked at here; `check_start_point` does that, either in
// `start_point_from_py` or at the start of a run.
ColVec_t vector_from_py(py::handle value, const std::string& name)
{
    py::detail::make_caster<ColVec_t> caster;
    if (value.is_none()) {
        throw py::type_error(name + " cannot be set to None: give a 1-D array of numbers.");
    }
    if (!caster.load(value, true)) {
        throw py::type_error(name + " must be a 1-D array of numbers, got " + type_name(value) + " "
                             + short_repr(value) + ".");
    }
    // Moves the vector out of the caster, which is about to be destroyed, instead of copying it.
    return py::detail::cast_op<ColVec_t&&>(std::move(caster));
}

// A start point as given to a constructor, a setter or the state: present,
// non-empty and finite (ValueError naming it otherwise).
ColVec_t start_point_from_py(py::handle value, const std::string& name)
{
    ColVec_t vals = vector_from_py(value, name);
    // The std::invalid_argument thrown here becomes a ValueError in Python. With [1.0, nan], the
    // message names coordinate 1, counting from 0.
    check_start_point(vals, name);
    return vals;
}

// None is accepted here and not in the x0 setter, because a state saved before a start point
// arrived holds None for the position and must restore to the same empty one.
opt_vec_t opt_start_point_from_py(py::handle value, const std::string& name)
{
    if (value.is_none()) {
        return std::nullopt;
    }
    return start_point_from_py(value, name);
}

// Neither squareness nor agreement with the length of x0 is tested here: a matrix can be set while
// the object has no start point to compare it with.
Mat_t matrix_from_py(py::handle value, const std::string& name)
{
    py::detail::make_caster<Mat_t> caster;
    if (value.is_none()) {
        throw py::type_error(name + " cannot be set to None: give a 2-D array of numbers (shape "
                             "(0, 0) means the identity).");
    }
    if (!caster.load(value, true)) {
        throw py::type_error(name + " must be a 2-D array of numbers, got " + type_name(value) + " "
                             + short_repr(value) + ".");
    }
    return py::detail::cast_op<Mat_t&&>(std::move(caster));
}

// ---------------------------------------------------------------------------
// The target: the callables are checked here and called through the shared
// adaptor, on a point array reused while no callable keeps it.

py::object callable_from_py(const func_arg& f, const std::string& name)
{
    // None is not callable either, so a missing log_density ends here with "got NoneType".
    if (!PyCallable_Check(f.obj.ptr())) {
        throw py::type_error(name + " must be callable, got " + type_name(f.obj) + ".");
    }
    return f.obj;
}

// The gradient samplers take grad_log_density in the same place as RWMH,
// where it may be left out; they cannot run without it.
py::object required_gradient(const func_arg& f, const char* cls_name)
{
    // Tested apart from the callable check so that leaving the argument out explains what is
    // needed. The samplers call this before `run_sample`, so a missing gradient is reported ahead
    // of errors in the other arguments.
    if (f.obj.is_none()) {
        throw py::type_error(std::string(cls_name)
                             + ".sample needs grad_log_density, the gradient of log_density: "
                               "sample(log_density, grad_log_density, ...).");
    }
    return callable_from_py(f, "grad_log_density");
}

// The part of every `sample` after its gradient is checked: the target is
// built, x0, n_samples and n_burnin converted (in that order, each error
// naming its argument), then `adapter(kernel, start, keep, burn)` runs with
// Ctrl-C watched.
template <class Adapter>
Mat_t run_sample(const func_arg& log_density, py::object grad_log_density,
                 const std::optional<vec_arg>& x0, const opt_int_arg& n_samples,
                 const opt_int_arg& n_burnin, Adapter&& adapter)
{
    // `target_t` can be neither copied nor moved; `separate` returns a prvalue that is constructed
    // directly in this variable. It has to stay a local of this frame, since the kernel made from
    // it below keeps a pointer to it for the whole run.
    pyglue::target_t target = pyglue::target_t::separate(
        callable_from_py(log_density, "log_density"), std::move(grad_log_density),
        pyglue::point_policy_t::reused);
    // Converted but not checked for finite values: the adapter checks whichever start it ends up
    // using, this one or the stored position. An empty optional selects the stored position.
    const opt_vec_t start = x0 ? opt_vec_t(vector_from_py(x0->obj, "x0")) : std::nullopt;
    const opt_count_t keep = count_from_py(n_samples, "n_samples");
    const opt_count_t burn = count_from_py(n_burnin, "n_burnin");
    // Capturing by reference is enough because the adapter finishes before this returns. The
    // temporary kernel lives until the adapter call ends, and `target`, which it points to, lives
    // longer still.
    return pyglue::run_holding_lock([&] { return adapter(target.kernel(), start, keep, burn); });
}

// ---------------------------------------------------------------------------
// Properties shared by the classes, each given a getter of the field it maps.

template <class Rec>
std::unique_ptr<Rec> new_record()
{
    return std::unique_ptr<Rec>(new Rec());  // value-initialised
}

// x0 reads None until a start point arrives; it cannot be set back to None.
template <class Rec>
void def_x0(py::class_<Rec>& cls)
{
    // The getter returns a copy, so editing the array it gives does not move the chain; a new
    // position has to be assigned. Assigning also replaces the position left by the last run,
    // since both are the same field.
    cls.def_property(
        "x0", [](reader<Rec> r) { return r->current_val; },
        [](writer<Rec> r, const vec_arg& x0) {
            if (x0.obj.is_none()) {
                throw py::type_error("x0 cannot be set to None: a stored start point can only be "
                                     "replaced by another; pass x0 to sample() to override it for "
                                     "one run.");
            }
            // Conversion and checks finish before the assignment, so a refused value leaves the
            // old position in place.
            r->current_val = start_point_from_py(x0.obj, "x0");
        });
}

// `field` maps a record to a reference to one of its counts and serves both directions: the getter
// copies the value out, the setter writes through the reference. `max` is for counts the engine
// holds in fewer bits.
template <class Rec, class Field>
void def_count(py::class_<Rec>& cls, const char* name, Field field,
               const unsigned long long max = any_u64)
{
    cls.def_property(
        name, [field](reader<Rec> r) { return field(*r); },
        [field, name, max](writer<Rec> r, const int_arg& value) {
            field(*r) = count_from_py(value.obj, name, max);
        });
}

template <class Rec, class Field>
void def_threads(py::class_<Rec>& cls, Field field)
{
    cls.def_property(
        "n_threads", [field](reader<Rec> r) { return field(*r); },
        [field](writer<Rec> r, const int_arg& value) {
            // The INT_MAX limit is what keeps the narrowing to int exact; a larger count would not
            // fit the field.
            field(*r) = static_cast<int>(count_from_py(value.obj, "n_threads", INT_MAX));
        });
}

// For plain numeric fields, whose type is taken from what `field` returns, with the reference
// removed. pybind11 converts the argument, so a wrong type gives its generic error. No range is
// tested: a NaN scale can be stored, and for NUTS it is refused when `sample` runs
// `check_nuts_settings`.
template <class Rec, class Field>
void def_value(py::class_<Rec>& cls, const char* name, Field field)
{
    using value_t = typename std::decay<decltype(field(std::declval<Rec&>()))>::type;
    cls.def_property(
        name, [field](reader<Rec> r) { return field(*r); },
        [field](writer<Rec> r, const value_t& value) { field(*r) = value; });
}

// The getter hands out a copy, so changing an element of the returned array has no effect on the
// sampler until the array is assigned back.
template <class Rec, class Field>
void def_precond(py::class_<Rec>& cls, Field field)
{
    cls.def_property(
        "precond", [field](reader<Rec> r) { return field(*r); },
        [field](writer<Rec> r, const mat_arg& value) { field(*r) = matrix_from_py(value.obj, "precond"); });
}

// No setter: the count comes from the engine or from a restored state.
template <class Rec, class Field>
void def_n_accept(py::class_<Rec>& cls, Field field)
{
    cls.def_property_readonly("n_accept", [field](reader<Rec> r) { return field(*r); });
}

// Assigning a seed restarts the random stream, even when it is the seed already stored, but leaves
// the position alone. The getter gives the last seed stored, which says nothing about how far the
// generator has advanced since.
template <class Rec>
void def_seed(py::class_<Rec>& cls)
{
    cls.def_property(
        "seed", [](reader<Rec> r) { return r->settings.rng_seed_value; },
        [](writer<Rec> r, const int_arg& seed) { set_seed(r->settings, count_from_py(seed.obj, "seed")); });
}

// The fields every constructor sets the same way.
template <class Rec>
std::unique_ptr<Rec> record_with_start(const std::optional<vec_arg>& initial_val, const int_arg& seed)
{
    auto rec = new_record<Rec>();
    // Both a missing x0 and an explicit None arrive as an empty optional and leave the position
    // unset; `sample` must then be given an x0 the first time.
    if (initial_val) {
        rec->current_val = start_point_from_py(initial_val->obj, "x0");
    }
    // Goes through `set_seed` rather than a plain store, because the generator has to be started
    // from the seed as well.
    set_seed(rec->settings, count_from_py(seed.obj, "seed"));
    return rec;
}

// ---------------------------------------------------------------------------
// Pickling. States lead with the generator's text and its seed, then the
// position; restoring takes the generator from the text, not the seed.

// One pickled state on its way in: a tuple of the class's length, each
// element converted with an error that names it.
class state_in_t {
public:
    // The number of names in `fields` is also the length required, so the list must follow the
    // order in which `to_state` writes the tuple. The names are kept as bare pointers; the callers
    // pass string literals, which live as long as the program.
    state_in_t(py::handle state, const char* cls_name, std::vector<const char*> fields)
        : cls_name_(cls_name), fields_(std::move(fields))
    {
        if (!PyTuple_Check(state.ptr())) {
            throw py::type_error(cls_name_ + " state must be a tuple of " + std::to_string(fields_.size())
                                 + " elements, got " + type_name(state) + ".");
        }
        tuple_ = py::reinterpret_borrow<py::tuple>(state);
        // Elements past the class's own are ignored, so that a state written
        // by a later version with more fields still restores.
        if (tuple_.size() < fields_.size()) {
            // Only a short tuple is refused. For RWMH, with 8 fields, 7 elements end here, while 9
            // are accepted and the one at index 8 is never read.
            throw py::value_error(cls_name_ + " state must be a tuple of " + std::to_string(fields_.size())
                                  + " elements, got " + std::to_string(tuple_.size()) + ".");
        }
    }

    // Gives names such as "RWMH state[3] (n_burnin)", so an error points to the element as well as
    // to the setting. `i` must be below the number of fields.
    std::string name(const size_t i) const
    {
        return cls_name_ + " state[" + std::to_string(i) + "] (" + fields_[i] + ")";
    }

    std::string text(const size_t i) const
    {
        const py::object item = at(i);
        // Tested by hand because pybind11's std::string conversion would also take a bytes object.
        if (!PyUnicode_Check(item.ptr())) {
            throw py::type_error(name(i) + " must be a str, got " + type_name(item) + ".");
        }
        return item.cast<std::string>();
    }
    size_t count(const size_t i, const unsigned long long max = any_u64) const
    {
        return count_from_py(at(i), name(i), max);
    }
    fp_t real(const size_t i) const { return real_from_py(at(i), name(i)); }
    opt_vec_t start_point(const size_t i) const { return opt_start_point_from_py(at(i), name(i)); }
    // None gives an empty optional, and the callers then leave the matrix of the new record as it
    // was created.
    opt_mat_t matrix(const size_t i) const
    {
        const py::object item = at(i);
        if (item.is_none()) {
            return std::nullopt;
        }
        return matrix_from_py(item, name(i));
    }

private:
    // Relies on the length test in the constructor: an index below the number of fields is present
    // in the tuple. The returned object holds its own reference.
    py::object at(const size_t i) const { return tuple_[i]; }

    std::string cls_name_;
    std::vector<const char*> fields_;
    py::tuple tuple_;
};

// The first three positions are shared by all the classes, so a class's own fields start at index
// 3.
template <class Rec>
std::unique_ptr<Rec> record_from_state_head(const state_in_t& st)
{
    auto rec = new_record<Rec>();
    rec->settings.rand_engine = engine_from_text(st.text(0));
    // Stored directly and not through `set_seed`, which would restart the generator and throw away
    // the progress just restored from the text. A restored chain therefore continues its random
    // stream instead of replaying it from the seed.
    rec->settings.rng_seed_value = st.count(1);
    rec->current_val = st.start_point(2);
    return rec;
}

// __getstate__, __setstate__ and __reduce__ for one class. `to_state` gives
// the tuple; `from_state` builds a complete record from a checked tuple.
//
// __setstate__ gives an object made by Cls.__new__(Cls) its record, and
// replaces the state of an object that has one (refused while it runs).
// pybind11 would treat a function registered under that name as a
// constructor and skip it without a word on an object that already has a
// record, so it is registered under its own name and bound to __setstate__.
//
// __reduce__ rebuilds through Cls.__new__ and __setstate__ for every
// protocol. Without it, protocols 0 and 1 go through copyreg's fallback,
// which calls the base class of the binding layer on the object and ends the
// process from inside pybind11.
template <class Rec, class ToState, class FromState>
void def_pickling(py::class_<Rec>& cls, ToState to_state, FromState from_state)
{
    cls.def("__getstate__", [to_state](reader<Rec> r) { return to_state(*r); });

    // Assigned as an attribute holding an ordinary method, so the function receives the raw object
    // and does the work pybind11 normally does for a constructor: finding the slot and putting a
    // record in it.
    cls.attr("__setstate__") = py::cpp_function(
        [from_state](any_self<Rec> self, const arg_as<py::tuple>& state_arg) {
            const py::object& state = state_arg.obj;
            py::detail::value_and_holder v_h = holder_of<Rec>(self.obj);
            if (v_h.holder_constructed()) {
                // Tested before the state is parsed, so a running object is refused whatever state
                // it is given.
                check_idle(*v_h.value_ptr<Rec>());
            }
            // The whole record is built aside first. If an element is malformed this throws, and
            // the object keeps its old record, or stays without one.
            std::unique_ptr<Rec> fresh = from_state(state);
            // The flag is read again rather than remembered: converting an element can run Python
            // code, which may have given the object its record in the meantime.
            if (v_h.holder_constructed()) {
                Rec& rec = *v_h.value_ptr<Rec>();
                // Copied field by field into the existing record: the atomic `busy` makes a record
                // impossible to assign as a whole, and it belongs to this object, not to the
                // state. The record also keeps its address.
                rec.settings = fresh->settings;
                rec.current_val = std::move(fresh->current_val);
            } else {
                // Hands the unique_ptr to the empty slot and marks the holder constructed, after
                // which readers and writers accept the object. The last argument says that no
                // alias class is needed.
                py::detail::initimpl::construct<py::class_<Rec>>(v_h, std::move(fresh), false);
            }
        },
        py::name("setstate"), py::is_method(cls), "state"_a);

    cls.def("__reduce__", [](reader<Rec> r) {
        const py::object self = py::reinterpret_borrow<py::object>(r.obj);
        // The usual three-part form: callable, its arguments, state. `copyreg.__newobj__` calls
        // `cls.__new__(cls)` with the object's actual type, so an instance of a Python subclass
        // comes back as that subclass. Looking `__getstate__` up on the object also respects an
        // override there.
        return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                              py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
    });
}

// ---------------------------------------------------------------------------

void bind_rwmh(py::module_& m)
{
    py::class_<rwmh_t> cls(m, "RWMH");
    cls.def(py::init([](const std::optional<vec_arg>& initial_val, const int_arg& n_burnin_draws,
                        const int_arg& n_keep_draws, const int_arg& seed, fp_t par_scale,
                        const std::optional<mat_arg>& cov_mat) {
                // Arguments taken as `arg_as` are converted in the order of these statements: x0,
                // seed, the counts, then the matrix. With several bad ones the first in that order
                // is reported; scale comes earlier still, as pybind11 converts it before the body
                // runs.
                auto rec = record_with_start<rwmh_t>(initial_val, seed);
                auto& block = rec->settings.rwmh_settings;
                block.n_burnin_draws = count_from_py(n_burnin_draws.obj, "n_burnin");
                block.n_keep_draws = count_from_py(n_keep_draws.obj, "n_samples");
                block.omp_n_threads = 1;
                block.par_scale = par_scale;
                // Without a matrix the field keeps its initial value. In Python it is called
                // precond, as in the other samplers, so errors use that name and not the field's.
                if (cov_mat) {
                    block.cov_mat = matrix_from_py(cov_mat->obj, "precond");
                }
                return rec;
            }),
            "x0"_a = py::none(), "n_burnin"_a = 0, "n_samples"_a = 1000, "seed"_a = 42,
            "scale"_a = 1.0, "precond"_a = py::none());

    auto block = [](rwmh_t& r) -> mcmc::rwmh_settings_t& { return r.settings.rwmh_settings; };
    def_x0(cls);
    // The explicit `size_t&` matters in these accessors: with a deduced return type the lambda
    // would return a copy, and the setter would have nothing in the record to write to.
    def_count(cls, "n_burnin", [block](rwmh_t& r) -> size_t& { return block(r).n_burnin_draws; });
    def_count(cls, "n_samples", [block](rwmh_t& r) -> size_t& { return block(r).n_keep_draws; });
    def_value(cls, "scale", [block](rwmh_t& r) -> fp_t& { return block(r).par_scale; });
    def_precond(cls, [block](rwmh_t& r) -> Mat_t& { return block(r).cov_mat; });
    def_n_accept(cls, [block](rwmh_t& r) -> size_t& { return block(r).n_accept_draws; });
    def_seed(cls);

    // Takes a `reader` although a run changes the record: `run_adapter` refuses a busy record and
    // holds the flag for the whole run. The arguments are converted first, so a bad one is
    // reported even when the object is already running.
    cls.def(
        "sample",
        [](reader<rwmh_t> sampler, const func_arg& log_density, const func_arg& grad_log_density,
           const std::optional<vec_arg>& x0, const opt_int_arg& n_samples, const opt_int_arg& n_burnin) {
            // Accepted for a calling shape shared with the other classes, never called.
            if (!grad_log_density.obj.is_none()) {
                // Called for its check alone; the result is dropped. Something that is not
                // callable is thus an error here even though RWMH would not use it.
                callable_from_py(grad_log_density, "grad_log_density");
            }
            // None stands in for the gradient. `sample_rwmh` wraps the target so that it is asked
            // for values with a null gradient pointer, and the target's own refusal of a missing
            // gradient is not reached.
            return run_sample(log_density, py::none(), x0, n_samples, n_burnin,
                              [&](const auto&... args) { return sample_rwmh(*sampler, args...); });
        },
        "log_density"_a, "grad_log_density"_a = py::none(), "x0"_a = py::none(),
        "n_samples"_a = py::none(), "n_burnin"_a = py::none());

    def_pickling(
        cls,
        [](const rwmh_t& r) {
            const auto& b = r.settings.rwmh_settings;
            // The order here is the format of a saved state. It must agree with the names and the
            // indices used in the restoring lambda below: scale is element 5, the matrix 6 and the
            // acceptance count 7.
            return py::make_tuple(engine_to_text(r.settings.rand_engine), r.settings.rng_seed_value,
                                  r.current_val, b.n_burnin_draws, b.n_keep_draws, b.par_scale,
                                  b.cov_mat, b.n_accept_draws);
        },
        [](const py::object& state) {
            const state_in_t st(state, "RWMH",
                                {"generator", "seed", "x0", "n_burnin", "n_samples", "scale",
                                 "precond", "n_accept"});
            auto rec = record_from_state_head<rwmh_t>(st);
            auto& b = rec->settings.rwmh_settings;
            b.n_burnin_draws = st.count(3);
            b.n_keep_draws = st.count(4);
            b.omp_n_threads = 1;
            b.par_scale = st.real(5);
            if (const opt_mat_t precond = st.matrix(6)) {
                b.cov_mat = *precond;
            }
            b.n_accept_draws = st.count(7);
            return rec;
        });
}

// MALA and HMC share everything but the leapfrog count: one binder serves
// both, with n_leap between seed and scale for HMC.
template <class Rec, class Block, bool WithLeap>
void bind_gradient_sampler(py::module_& m, const char* name, Block& (*block)(Rec&),
                           Mat_t (*adapter)(Rec&, const mcmc::grad_log_kernel_t&, const opt_vec_t&,
                                            opt_count_t, opt_count_t))
{
    py::class_<Rec> cls(m, name);

    // Shared by both constructors; for HMC the leapfrog count is added afterwards. The returned
    // unique_ptr owns the record until pybind11 takes it over, so a conversion that throws halfway
    // frees it.
    auto make_record = [block](const std::optional<vec_arg>& initial_val, const int_arg& n_burnin_draws,
                               const int_arg& n_keep_draws, const int_arg& seed, fp_t par_scale,
                               const std::optional<mat_arg>& cov_mat) {
        auto rec = record_with_start<Rec>(initial_val, seed);
        auto& b = block(*rec);
        b.n_burnin_draws = count_from_py(n_burnin_draws.obj, "n_burnin");
        b.n_keep_draws = count_from_py(n_keep_draws.obj, "n_samples");
        b.omp_n_threads = 1;
        b.step_size = par_scale;
        if (cov_mat) {
            b.precond_mat = matrix_from_py(cov_mat->obj, "precond");
        }
        return rec;
    };

    // The branch not chosen is discarded when the template is instantiated, so the settings type
    // used without leapfrog steps needs no `n_leap_steps` member.
    if constexpr (WithLeap) {
        cls.def(py::init([make_record, block](const std::optional<vec_arg>& initial_val, const int_arg& n_burnin_draws,
                                              const int_arg& n_keep_draws, const int_arg& seed,
                                              const int_arg& n_steps, fp_t par_scale,
                                              const std::optional<mat_arg>& cov_mat) {
                    auto rec = make_record(initial_val, n_burnin_draws, n_keep_draws, seed,
                                           par_scale, cov_mat);
                    // Runs after `make_record`, so a bad n_leap is reported only once the other
                    // settings have been accepted.
                    block(*rec).n_leap_steps = count_from_py(n_steps.obj, "n_leap", leap_max);
                    return rec;
                }),
                "x0"_a = py::none(), "n_burnin"_a = 0, "n_samples"_a = 1000, "seed"_a = 42,
                "n_leap"_a = 32, "scale"_a = 1.0, "precond"_a = py::none());
    } else {
        cls.def(py::init(make_record), "x0"_a = py::none(), "n_burnin"_a = 0,
                "n_samples"_a = 1000, "seed"_a = 42, "scale"_a = 1.0, "precond"_a = py::none());
    }

    def_x0(cls);
    def_count(cls, "n_burnin", [block](Rec& r) -> size_t& { return block(r).n_burnin_draws; });
    def_count(cls, "n_samples", [block](Rec& r) -> size_t& { return block(r).n_keep_draws; });
    def_threads(cls, [block](Rec& r) -> int& { return block(r).omp_n_threads; });
    def_value(cls, "scale", [block](Rec& r) -> fp_t& { return block(r).step_size; });
    if constexpr (WithLeap) {
        def_count(
            cls, "n_leap", [block](Rec& r) -> size_t& { return block(r).n_leap_steps; }, leap_max);
    }
    def_precond(cls, [block](Rec& r) -> Mat_t& { return block(r).precond_mat; });
    def_n_accept(cls, [block](Rec& r) -> size_t& { return block(r).n_accept_draws; });
    def_seed(cls);

    // `name` is captured as a pointer and used on later calls, so it must outlive the module's
    // set-up; the string literals passed at the bottom of the file do.
    cls.def(
        "sample",
        [adapter, name](reader<Rec> sampler, const func_arg& log_density,
                        const func_arg& grad_log_density, const std::optional<vec_arg>& x0,
                        const opt_int_arg& n_samples, const opt_int_arg& n_burnin) {
            py::object grad = required_gradient(grad_log_density, name);
            return run_sample(log_density, std::move(grad), x0, n_samples, n_burnin,
                              [&](const auto&... args) { return adapter(*sampler, args...); });
        },
        "log_density"_a, "grad_log_density"_a = py::none(), "x0"_a = py::none(),
        "n_samples"_a = py::none(), "n_burnin"_a = py::none());

    // State: generator text, seed, position, burn-in, kept, [leapfrog steps,]
    // step size, preconditioner, acceptance count.
    def_pickling(
        cls,
        [block](Rec& r) {
            // The thread count is not written: a value set through n_threads is lost in pickling,
            // and the restored object starts again at 1.
            const auto& b = block(r);
            const std::string text = engine_to_text(r.settings.rand_engine);
            if constexpr (WithLeap) {
                return py::make_tuple(text, r.settings.rng_seed_value, r.current_val,
                                      b.n_burnin_draws, b.n_keep_draws, b.n_leap_steps, b.step_size,
                                      b.precond_mat, b.n_accept_draws);
            } else {
                return py::make_tuple(text, r.settings.rng_seed_value, r.current_val,
                                      b.n_burnin_draws, b.n_keep_draws, b.step_size, b.precond_mat,
                                      b.n_accept_draws);
            }
        },
        [block, name](const py::object& state) {
            // Built in the same steps as the tuple above, so the required length follows the
            // sampler: 8 names for MALA, 9 for HMC.
            std::vector<const char*> fields = {"generator", "seed", "x0", "n_burnin", "n_samples"};
            if constexpr (WithLeap) {
                fields.push_back("n_leap");
            }
            fields.insert(fields.end(), {"scale", "precond", "n_accept"});
            const state_in_t st(state, name, fields);
            auto rec = record_from_state_head<Rec>(st);
            auto& b = block(*rec);
            b.n_burnin_draws = st.count(3);
            b.n_keep_draws = st.count(4);
            b.omp_n_threads = 1;
            // `at` is the first index at which the two layouts differ. HMC reads n_leap at 5 and
            // moves on, taking scale, matrix and acceptance count from 6, 7 and 8; MALA takes them
            // from 5, 6 and 7.
            size_t at = 5;
            if constexpr (WithLeap) {
                b.n_leap_steps = st.count(at++, leap_max);
            }
            b.step_size = st.real(at);
            if (const opt_mat_t precond = st.matrix(at + 1)) {
                b.precond_mat = *precond;
            }
            b.n_accept_draws = st.count(at + 2);
            return rec;
        });
}

// The two accessors are passed to `bind_gradient_sampler` as function pointers, from which it
// works with either settings block. They return references into the record because the setters
// write through them.
mcmc::mala_settings_t& mala_block(mala_t& r)
{
    return r.settings.mala_settings;
}
mcmc::hmc_settings_t& hmc_block(hmc_t& r)
{
    return r.settings.hmc_settings;
}

void bind_nuts(py::module_& m)
{
    py::class_<nuts_t> cls(m, "NUTS");
    cls.def(py::init([](const std::optional<vec_arg>& initial_val, const int_arg& n_burnin_draws,
                        const int_arg& n_keep_draws, const int_arg& n_adapt_draws, const int_arg& seed,
                        fp_t target_accept, const int_arg& max_tree_depth, fp_t gamma,
                        const int_arg& t0, fp_t kappa, fp_t par_scale,
                        const std::optional<mat_arg>& cov_mat) {
                // The real-valued settings are stored without a range test here, as are the counts
                // beyond their integer checks. `check_nuts_settings` judges them when `sample` is
                // called, so an object can be built with values that are refused only then.
                auto rec = record_with_start<nuts_t>(initial_val, seed);
                auto& b = rec->settings.nuts_settings;
                b.n_burnin_draws = count_from_py(n_burnin_draws.obj, "n_burnin");
                b.n_keep_draws = count_from_py(n_keep_draws.obj, "n_samples");
                b.n_adapt_draws = count_from_py(n_adapt_draws.obj, "n_adapt");
                b.omp_n_threads = 1;
                b.step_size = par_scale;
                b.target_accept_rate = target_accept;
                b.max_tree_depth = count_from_py(max_tree_depth.obj, "max_tree_depth");
                b.gamma_val = gamma;
                // The constructor takes a whole number and stores it as a real: the default 10
                // reads back as 10.0, and 2.5 is refused. The t0 property below converts to the
                // field's real type instead and accepts 2.5.
                b.t0_val = static_cast<fp_t>(count_from_py(t0.obj, "t0"));
                b.kappa_val = kappa;
                if (cov_mat) {
                    b.precond_mat = matrix_from_py(cov_mat->obj, "precond");
                }
                return rec;
            }),
            "x0"_a = py::none(), "n_burnin"_a = 0, "n_samples"_a = 1000, "n_adapt"_a = 0,
            "seed"_a = 42, "target_accept"_a = 0.651, "max_tree_depth"_a = 10, "gamma"_a = 0.05,
            "t0"_a = 10, "kappa"_a = 0.75, "scale"_a = 1.0, "precond"_a = py::none());

    auto block = [](nuts_t& r) -> mcmc::nuts_settings_t& { return r.settings.nuts_settings; };
    def_x0(cls);
    def_count(cls, "n_burnin", [block](nuts_t& r) -> size_t& { return block(r).n_burnin_draws; });
    def_count(cls, "n_samples", [block](nuts_t& r) -> size_t& { return block(r).n_keep_draws; });
    def_count(cls, "n_adapt", [block](nuts_t& r) -> size_t& { return block(r).n_adapt_draws; });
    def_threads(cls, [block](nuts_t& r) -> int& { return block(r).omp_n_threads; });
    def_value(cls, "scale", [block](nuts_t& r) -> fp_t& { return block(r).step_size; });
    def_precond(cls, [block](nuts_t& r) -> Mat_t& { return block(r).precond_mat; });
    def_value(cls, "target_accept", [block](nuts_t& r) -> fp_t& { return block(r).target_accept_rate; });
    // 0 can be stored through this setter; the refusal of a depth below 1 comes at the next
    // `sample`.
    def_count(cls, "max_tree_depth", [block](nuts_t& r) -> size_t& { return block(r).max_tree_depth; });
    def_value(cls, "gamma", [block](nuts_t& r) -> fp_t& { return block(r).gamma_val; });
    def_value(cls, "t0", [block](nuts_t& r) -> fp_t& { return block(r).t0_val; });
    def_value(cls, "kappa", [block](nuts_t& r) -> fp_t& { return block(r).kappa_val; });
    def_n_accept(cls, [block](nuts_t& r) -> size_t& { return block(r).n_accept_draws; });
    def_seed(cls);

    cls.def(
        "sample",
        [](reader<nuts_t> sampler, const func_arg& log_density, const func_arg& grad_log_density,
           const std::optional<vec_arg>& x0, const opt_int_arg& n_samples, const opt_int_arg& n_burnin,
           const opt_int_arg& n_adapt) {
            py::object grad = required_gradient(grad_log_density, "NUTS");
            // `run_sample` knows nothing of n_adapt, so the lambda adds it: `args` expands to
            // kernel, start, kept and burn-in counts, and the adaptation count goes last, in the
            // order `sample_nuts` declares.
            return run_sample(log_density, std::move(grad), x0, n_samples, n_burnin,
                              [&](const auto&... args) {
                                  // Converted last, as the arguments come.
                                  const opt_count_t adapt = count_from_py(n_adapt, "n_adapt");
                                  // An empty `adapt` leaves the stored adaptation count in force,
                                  // while a given one replaces it in the record and so also
                                  // applies to later runs that leave it out.
                                  return sample_nuts(*sampler, args..., adapt);
                              });
        },
        "log_density"_a, "grad_log_density"_a = py::none(), "x0"_a = py::none(),
        "n_samples"_a = py::none(), "n_burnin"_a = py::none(), "n_adapt"_a = py::none());

    // max_tree_depth is not part of the state: a restored object has the
    // record's default depth.
    def_pickling(
        cls,
        [](const nuts_t& r) {
            const auto& b = r.settings.nuts_settings;
            // This order is not that of the constructor: target_accept is element 6 and scale 7,
            // and the seed comes second. The tuple has 13 elements, and changing their order would
            // make states already saved restore into the wrong fields.
            return py::make_tuple(engine_to_text(r.settings.rand_engine), r.settings.rng_seed_value,
                                  r.current_val, b.n_burnin_draws, b.n_keep_draws, b.n_adapt_draws,
                                  b.target_accept_rate, b.step_size, b.gamma_val, b.t0_val,
                                  b.kappa_val, b.precond_mat, b.n_accept_draws);
        },
        [](const py::object& state) {
            const state_in_t st(state, "NUTS",
                                {"generator", "seed", "x0", "n_burnin", "n_samples", "n_adapt",
                                 "target_accept", "scale", "gamma", "t0", "kappa", "precond",
                                 "n_accept"});
            auto rec = record_from_state_head<nuts_t>(st);
            auto& b = rec->settings.nuts_settings;
            b.n_burnin_draws = st.count(3);
            b.n_keep_draws = st.count(4);
            b.n_adapt_draws = st.count(5);
            b.target_accept_rate = st.real(6);
            b.omp_n_threads = 1;
            b.step_size = st.real(7);
            b.gamma_val = st.real(8);
            // Read as a real, unlike in the constructor, so a fractional t0 set through the
            // property survives pickling.
            b.t0_val = st.real(9);
            b.kappa_val = st.real(10);
            if (const opt_mat_t precond = st.matrix(11)) {
                b.precond_mat = *precond;
            }
            b.n_accept_draws = st.count(12);
            return rec;
        });
}

}  // namespace
}  // namespace quorvel

// The name here must match the file name of the built extension, since Python looks for an init
// function called after it.
PYBIND11_MODULE(quorvel, m)
{
    m.doc() = "quorvel - Light-weight MCMC sampling in Python";
    quorvel::bind_rwmh(m);
    // The last template argument decides whether n_leap exists in the constructor, the properties
    // and the state; the record and settings types must be the ones the two function pointers work
    // on.
    quorvel::bind_gradient_sampler<quorvel::mala_t, mcmc::mala_settings_t, false>(
        m, "MALA", &quorvel::mala_block, &quorvel::sample_mala);
    quorvel::bind_gradient_sampler<quorvel::hmc_t, mcmc::hmc_settings_t, true>(
        m, "HMC", &quorvel::hmc_block, &quorvel::sample_hmc);
    quorvel::bind_nuts(m);
}
