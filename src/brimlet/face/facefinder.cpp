// brimlet.face.facefinder: the TensorRT face detector. Runs a single-pass, multi-stride detection network,
// decodes its per-anchor scores, box distances and landmark offsets, suppresses overlapping faces and cuts
// landmark-aligned crops into face records.
#include <algorithm>
#include <brimlet/native.hpp>
#include <brimlet/trt_holder.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using bl::arg;
using bl::Call;
using bl::Rule;
namespace holder = bl::holder;

const char* const kArray = "cp.ndarray";

// Output layouts by the number of output tensors: scores of every stride, then their box distances, then (with
// landmarks) their landmark offsets.
struct Layout {
    // Number of engine outputs, the key layout_for matches on.
    size_t outputs;
    // Distance in the output order from one stride's scores to its box distances, and from those
    // to its landmark offsets; in each layout it equals the number of strides.
    long fmc;
    std::vector<long> strides;
    // Anchors per grid point: every point of a stride's grid has this many rows in each output of
    // that stride.
    long anchors;
    bool kps;
};

// Each count is strides x kinds: 6 = 3 x 2 and 9 = 3 x 3 for three strides, 10 = 5 x 2 and 15 = 5
// x 3 for five; any other count matches no layout.
const Layout kLayouts[] = {
    {6, 3, {8, 16, 32}, 2, false},
    {9, 3, {8, 16, 32}, 2, true},
    {10, 5, {8, 16, 32, 64, 128}, 1, false},
    {15, 5, {8, 16, 32, 64, 128}, 1, true},
};

// Null when no layout has that output count; initialize then leaves fmc and _feat_stride_fpn unset
// and records no output order.
const Layout* layout_for(size_t outputs) {
    for (const Layout& l : kLayouts)
        if (l.outputs == outputs) return &l;
    return nullptr;
}

// A Python slice start:stop:step built from objects, with None for an omitted bound, for the array
// indexing below.
py::object slice(const py::object& start, const py::object& stop, const py::object& step) {
    return py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
}

// a[::-1]; applied to an ascending stable argsort it gives a descending order in which equal keys
// come out in reverse of their input order.
py::object reversed(const py::object& a) { return a[slice(py::none(), py::none(), py::int_(-1))]; }

// a /= b with the interpreter's in-place semantics (the same object when it supports in-place division).
py::object inplace_div(const py::object& a, const py::object& b) {
    PyObject* r = PyNumber_InPlaceTrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object inplace_mul(const py::object& a, const py::object& b) {
    PyObject* r = PyNumber_InPlaceMultiply(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// astype returns a new array by default, so later in-place scaling of the result leaves the
// engine's bound output untouched.
py::object as_f32(const py::object& cp, const py::object& a) { return a.attr("astype")(cp.attr("float32")); }

using bl::repr_text;

// ------------------------------------------------------------------------------------------------ construction

py::object init(Call& c) {
    py::object self = c["self"];
    // The defaults are set inside construct's callback; input_size is (width, height) and is
    // replaced in initialize when the engine's input has fixed positive sides, and center_cache
    // keeps anchor centres between calls to forward.
    holder::construct(c, self, "face detection engine loaded \u2714  tensors:", [&] {
        self.attr("input_size") = py::make_tuple(640, 640);
        self.attr("center_cache") = py::dict();
        self.attr("nms_thresh") = py::float_(0.4);
        self.attr("det_thresh") = py::float_(0.5);
        self.attr("input_mean") = py::float_(0.5);
        self.attr("input_std") = py::float_(0.5019607843137255);
    });
    return py::none();
}

// One output's shape, read as N x width or 1 x N x width (published exports often carry a leading batch
// dimension of 1 on every output; forward reads those as views).
struct OutputShape {
    py::tuple shape;
    bool readable = false;  // two dimensions, or three with a leading 1
    // -1 until a readable shape sets them.
    long long rows = -1;
    long long width = -1;
};

// Only the last two dimensions are read, so (N, w) and (1, N, w) give the same rows and width; any
// other rank, or a leading dimension other than 1, leaves readable false.
OutputShape output_shape(const py::object& array) {
    OutputShape out;
    out.shape = bl::shape_of(array);
    const size_t n = py::len(out.shape);
    if (n != 2 && n != 3) return out;
    if (n == 3 && holder::as_int(out.shape[0], "an output dimension") != 1) return out;
    out.rows = holder::as_int(out.shape[n - 2], "an output dimension");
    out.width = holder::as_int(out.shape[n - 1], "an output dimension");
    out.readable = true;
    return out;
}

const long long kKpsWidth = 10;  // five landmarks: the aligned crop is fitted to exactly five

// The engine's outputs in the order the decoding reads them: every stride's scores, then every stride's box
// distances, then (with landmarks) every stride's landmark offsets, each kind from the most anchors to the fewest,
// which is stride from the smallest to the largest. TensorRT does not promise the model's output order (engines of
// public multi-stride detectors list theirs permuted), so the roles come from the shapes: widths 1, 4 and 10.
py::list decode_order(const py::object& self, const Layout& layout) {
    py::list names = self.attr("output_names");
    py::object d_outputs = self.attr("d_outputs");
    const size_t strides = layout.strides.size();
    std::vector<std::pair<long long, py::object>> kinds[3];  // (rows, name) of the scores, boxes, landmarks
    std::string shapes;
    bool sortable = true;
    for (py::handle name : names) {
        OutputShape out = output_shape(d_outputs[name]);
        shapes += (shapes.empty() ? "" : ", ") + repr_text(name) + ": " + repr_text(out.shape);
        // Role by width: 1 is scores and 4 box distances; with landmarks any other width counts as
        // landmark offsets and must then be exactly 10, while without landmarks any other width,
        // like an unreadable shape, makes the outputs unsortable.
        const int kind = !out.readable ? -1 : out.width == 1 ? 0 : out.width == 4 ? 1 : layout.kps ? 2 : -1;
        if (kind == 2 && out.width != kKpsWidth)
            bl::raise(PyExc_ValueError, "detector landmark output " + repr_text(name) + " has shape " +
                                            repr_text(out.shape) + ": " + std::to_string(out.width) +
                                            " values per anchor, where the aligned face crop needs five landmarks "
                                            "(10 values, x and y of each)");
        if (kind < 0)
            sortable = false;
        else
            kinds[kind].emplace_back(out.rows, py::reinterpret_borrow<py::object>(name));
    }
    py::list order;
    for (int k = 0; k < 3; ++k) {
        auto& outputs = kinds[k];
        // Each kind needs one output per stride, and landmarks need none when the layout has none.
        if (outputs.size() != (k < 2 || layout.kps ? strides : 0)) sortable = false;
        // Most rows first means smallest stride first: on a 640 x 640 input with two anchors,
        // stride 8 has 80 x 80 x 2 = 12800 rows, 16 has 3200 and 32 has 800. Two outputs of one
        // kind with equal rows cannot be told apart, which the loop below refuses.
        std::stable_sort(outputs.begin(), outputs.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (i > 0 && outputs[i].first == outputs[i - 1].first) sortable = false;
            order.append(outputs[i].second);
        }
    }
    // Every output's shape goes into the message, so the mismatch can be read from it alone.
    if (!sortable) {
        const std::string count = std::to_string(strides);
        bl::raise(PyExc_ValueError,
                  "the outputs of this " + std::to_string(layout.outputs) + "-output detector, {" + shapes +
                      "}, cannot be sorted into scores, box distances" + (layout.kps ? " and landmarks" : "") +
                      ": it needs " + count + " outputs of width 1, " + count + " of width 4" +
                      (layout.kps ? " and " + count + " of width 10" : "") +
                      ", each N x width or 1 x N x width, with a different N for every output of one width");
    }
    return order;
}

// Refuses, when the engine loads, outputs whose row counts do not fit the strides on this input size.
void check_outputs(const py::object& self, const Layout& layout, const py::list& order) {
    py::tuple size = self.attr("input_size");
    const long long width = holder::as_int(size[0], "input_size");
    const long long height = holder::as_int(size[1], "input_size");
    py::object d_outputs = self.attr("d_outputs");

    // order is grouped by kind with strides ascending within each kind, so k modulo the stride
    // count is the stride position: with three strides, k = 4 is the box distances of stride 16.
    for (size_t k = 0; k < py::len(order); ++k) {
        const long long stride = layout.strides[k % layout.strides.size()];
        // Integer division, as forward sizes its grids: a 640 x 640 input at stride 32 with two
        // anchors wants 20 x 20 x 2 = 800 rows.
        const long long rows = (height / stride) * (width / stride) * layout.anchors;
        py::handle name = order[k];
        OutputShape out = output_shape(d_outputs[name]);
        if (out.rows == rows) continue;
        const std::string w = std::to_string(out.width);
        const std::string r = std::to_string(rows);
        bl::raise(PyExc_ValueError, "detector output " + repr_text(name) + " has shape " + repr_text(out.shape) +
                                        "; stride " + std::to_string(stride) + " of a " +
                                        std::to_string(layout.outputs) + "-output detector on a " +
                                        std::to_string(width) + " x " + std::to_string(height) + " input wants (" + r +
                                        ", " + w + ") or (1, " + r + ", " + w + ")");
    }
}

py::object initialize(Call& c) {
    py::object self = c["self"];
    holder::TensorNames names = holder::make_tensors(c, self);
    self.attr("input_tensor") = py::len(names.inputs) ? py::object(names.inputs[0]) : py::str("input");
    self.attr("output_names") = names.outputs;
    holder::bind_tensors(c, self);

    // Defaults for an engine whose output count matches no layout; such an engine can only be
    // decoded once fmc, _feat_stride_fpn and use_kps are set by hand.
    self.attr("use_kps") = py::bool_(false);
    self.attr("_anchor_ratio") = py::float_(1.0);
    self.attr("_num_anchors") = py::int_(1);
    const Layout* layout = layout_for(py::len(names.outputs));
    if (layout) {
        self.attr("fmc") = py::int_(layout->fmc);
        py::list strides;
        for (long s : layout->strides) strides.append(s);
        self.attr("_feat_stride_fpn") = strides;
        self.attr("_num_anchors") = py::int_(layout->anchors);
        if (layout->kps) self.attr("use_kps") = py::bool_(true);
    }

    // The input is read as N, C, H, W, and input_size becomes (width, height) only when both sides
    // are positive, so an engine with dynamic sides keeps 640 x 640. This must run before
    // check_outputs, whose expected row counts depend on input_size.
    py::list dims(self.attr("d_inputs")[self.attr("input_tensor")].attr("shape"));
    if (py::len(dims) >= 4 && holder::as_int(dims[2], "an input dimension") > 0 &&
        holder::as_int(dims[3], "an input dimension") > 0)
        self.attr("input_size") = py::make_tuple(dims[3], dims[2]);
    if (layout) {
        py::list order = decode_order(self, *layout);
        check_outputs(self, *layout, order);
        self.attr("_output_order") = order;
    }

    self.attr("input_buffer") = py::none();
    self.attr("output_buffer") = py::none();
    return py::none();
}

// ------------------------------------------------------------------------------------------------ decoding

py::object pre_process(Call& c) {
    py::object self = c["self"];
    py::float_ m(py::float_(self.attr("input_mean")));
    return c.global("to_blob")(c["image"], py::arg("scalefactor") = py::float_(1.0) / self.attr("input_std"),
                               py::arg("size") = self.attr("input_size"), py::arg("mean") = py::make_tuple(m, m, m));
}

// (x, y) of every anchor, row-major over the grid, each point repeated once per anchor.
py::object anchor_centers(const py::object& cp, long long h, long long w, long long stride, long long anchors) {
    py::object f32 = cp.attr("float32");
    py::object xs = cp.attr("arange")(w, py::arg("dtype") = f32) * py::int_(stride);
    py::object ys = cp.attr("arange")(h, py::arg("dtype") = f32) * py::int_(stride);
    py::object x = cp.attr("tile")(cp.attr("repeat")(xs, anchors), h);
    py::object y = cp.attr("repeat")(ys, w * anchors);
    return cp.attr("stack")(py::make_tuple(x, y), py::arg("axis") = -1);
}

// Formats the strides for error messages, as in "[8, 16, 32]".
std::string list_text(const std::vector<long long>& values) {
    std::string text;
    for (long long v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
    return "[" + text + "]";
}

// Runs one inference and decodes it per stride; every coordinate is in pixels of the network
// input, and get maps them back to the caller's image.
py::object forward(Call& c) {
    py::object self = c["self"];
    py::object cp = c.global("cp");
    py::float_ threshold(c.real("threshold"));
    py::list scores_list, bboxes_list, kpss_list;

    py::object blob = self.attr("pre_process")(c["image"]);
    holder::load_input(c, self, self.attr("input_tensor"), blob, holder::OnMismatch::Refuse);
    holder::enqueue(c, self);
    // The outputs are read right after this, so the enqueued run must have finished first.
    holder::synchronize(self);

    py::tuple shape = bl::shape_of(blob);
    // The grid sizes come from the blob that was actually fed, laid out N x C x H x W.
    const long long height = holder::as_int(shape[2], "the blob's height");
    const long long width = holder::as_int(shape[3], "the blob's width");
    const long long fmc = holder::as_int(self.attr("fmc"), "fmc");
    std::vector<long long> strides;
    for (py::handle s : py::iter(self.attr("_feat_stride_fpn"))) {
        strides.push_back(holder::as_int(s, "every stride of _feat_stride_fpn"));
        // A zero or negative stride would divide by zero or give negative grid sizes below.
        if (strides.back() <= 0)
            bl::raise(PyExc_ValueError, "_feat_stride_fpn holds " + std::to_string(strides.back()) +
                                            ": strides are positive numbers of pixels");
    }
    const long long anchors = holder::as_int(self.attr("_num_anchors"), "_num_anchors");
    if (anchors < 1) bl::raise(PyExc_ValueError, "_num_anchors must be at least 1, not " + std::to_string(anchors));
    const bool use_kps = py::bool_(self.attr("use_kps"));
    py::object cache = self.attr("center_cache");

    // The outputs in decoding order (scores, boxes, landmarks), the bound arrays themselves. The role order is found
    // when an engine of a known layout loads; an engine of another output count, described by hand through fmc,
    // _feat_stride_fpn and use_kps, is read in its own order.
    py::list order;
    try {
        order = self.attr("_output_order");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        order = self.attr("output_names");
    }
    py::object d_outputs = self.attr("d_outputs");
    const long long count = static_cast<long long>(py::len(order));
    // Output s + k x fmc holds kind k (scores, box distances, landmark offsets) of the stride at position s.
    auto output = [&](size_t s, long long k, const char* role) {
        const long long position = static_cast<long long>(s);
        const bool bounded = fmc >= 0 && fmc <= count;  // keeps k x fmc from overflowing
        // Example with fmc = 3 and nine outputs: stride position 1 reads its scores from output 1,
        // its box distances from 4 and its landmark offsets from 7; an index outside the outputs
        // raises IndexError naming the values that placed it.
        const long long index = k == 0 ? position : bounded ? position + k * fmc : -1;
        if (index < 0 || index >= count)
            bl::raise(PyExc_IndexError, "fmc = " + std::to_string(fmc) +
                                            " and _feat_stride_fpn = " + list_text(strides) + " place the " + role +
                                            " of stride " + std::to_string(strides[s]) + " at output " +
                                            std::to_string(position) + " + " + std::to_string(k) +
                                            " x fmc, outside the detector's " + std::to_string(count) + " outputs");
        py::object out = d_outputs[order[static_cast<size_t>(index)]];
        if (py::len(out.attr("shape")) == 3) out = out[py::int_(0)];  // 1 x N x k read as N x k, a view
        return as_f32(cp, out);
    };

    for (size_t s = 0; s < strides.size(); ++s) {
        const long long stride = strides[s];
        py::int_ S(stride);
        py::object scores = output(s, 0, "scores");
        // Distances come in stride units, and times the stride they are pixels: 2.5 at stride 16
        // is 40 pixels. The in-place product works on the float32 copy.
        py::object bbox_preds = inplace_mul(output(s, 1, "box distances"), S);

        const long long h = height / stride;
        const long long w = width / stride;
        py::tuple key = py::make_tuple(h, w, stride);
        py::object centers;
        // Keyed by grid size and stride; past 100 entries, new centres are computed on each call
        // and not stored.
        if (cache.contains(key)) {
            centers = cache[key];
        } else {
            centers = anchor_centers(cp, h, w, stride, anchors);
            if (py::len(cache) < 100) cache[key] = centers;
        }

        // Scores are N x 1, so cp.where gives row and column indices and [0] keeps the rows;
        // scores[pos] stays N' x 1 for the vstack in get.
        py::object pos = cp.attr("where")(scores.attr("__ge__")(threshold))[py::int_(0)];
        py::object bboxes = self.attr("distance2bbox")(centers, bbox_preds);
        scores_list.append(scores[pos]);
        bboxes_list.append(bboxes[pos]);
        if (use_kps) {
            py::object kps_preds = inplace_mul(output(s, 2, "landmark offsets"), S);
            py::object kpss = self.attr("distance2kps")(centers, kps_preds);
            // Ten columns per row become five (x, y) points, N x 5 x 2.
            kpss = kpss.attr("reshape")(py::make_tuple(kpss.attr("shape")[py::int_(0)], -1, 2));
            kpss_list.append(kpss[pos]);
        }
    }
    return py::make_tuple(scores_list, bboxes_list, kpss_list);
}

// Example: point (100, 50) with distances (10, 20, 30, 40) gives the box (90, 30, 130, 90).
py::object distance2bbox(Call& c) {
    py::object cp = c.global("cp");
    py::object f32 = cp.attr("float32");
    py::object points = c["points"].attr("astype")(f32);
    py::object distance = c["distance"].attr("astype")(f32);
    py::object all = slice(py::none(), py::none(), py::none());
    py::object p = points[py::make_tuple(all, slice(py::none(), py::int_(2), py::none()))];
    py::object near = distance[py::make_tuple(all, slice(py::none(), py::int_(2), py::none()))];
    py::object far = distance[py::make_tuple(all, slice(py::int_(2), py::int_(4), py::none()))];
    // columns x1, y1 = point - (left, top); x2, y2 = point + (right, bottom)
    py::object boxes = cp.attr("concatenate")(py::make_tuple(p - near, p + far), py::arg("axis") = 1);
    py::object max_shape = c["max_shape"];
    if (!max_shape.is_none()) {
        // max_shape is (height, width), so the bounds are (width, height, width, height) to match
        // x1, y1, x2, y2; both clamps write into boxes itself.
        py::object bounds = cp.attr("asarray")(py::make_tuple(max_shape[py::int_(1)], max_shape[py::int_(0)],
                                                              max_shape[py::int_(1)], max_shape[py::int_(0)]),
                                               py::arg("dtype") = f32);
        cp.attr("maximum")(boxes, 0, py::arg("out") = boxes);
        cp.attr("minimum")(boxes, bounds, py::arg("out") = boxes);
    }
    return boxes;
}

py::object distance2kps(Call& c) {
    py::object cp = c.global("cp");
    py::object f32 = cp.attr("float32");
    py::object points = c["points"].attr("astype")(f32);
    py::object distance = c["distance"].attr("astype")(f32);
    const long long cols = holder::as_int(distance.attr("shape")[py::int_(1)], "the distance columns");
    py::object all = slice(py::none(), py::none(), py::none());
    py::object p = points[py::make_tuple(all, slice(py::none(), py::int_(2), py::none()))];
    // even columns are x offsets, odd columns y offsets
    py::object base = cp.attr("tile")(p, py::make_tuple(1, (cols + 1) / 2));
    base = base[py::make_tuple(all, slice(py::none(), py::int_(cols), py::none()))];
    py::object kps = base + distance;
    // The clamp at 0 is always applied; the upper clamp needs a truthy max_shape and bounds x
    // columns by its width (index 1) and y columns by its height (index 0).
    cp.attr("maximum")(kps, 0, py::arg("out") = kps);
    py::object max_shape = c["max_shape"];
    if (py::bool_(max_shape)) {
        py::list bounds;
        for (long long i = 0; i < cols; ++i) bounds.append(max_shape[py::int_(i % 2 == 0 ? 1 : 0)]);
        cp.attr("minimum")(kps, cp.attr("asarray")(bounds, py::arg("dtype") = f32), py::arg("out") = kps);
    }
    return kps;
}

// ------------------------------------------------------------------------------------------------ request

py::object nms(Call& c) {
    py::object self = c["self"];
    py::object cp = c.global("cp");
    py::object f32 = cp.attr("float32");
    py::object dets = c["dets"];
    py::object thresh = self.attr("nms_thresh");
    py::object all = slice(py::none(), py::none(), py::none());
    auto column = [&](int k) { return dets[py::make_tuple(all, py::int_(k))]; };
    py::object x1 = column(0), y1 = column(1), x2 = column(2), y2 = column(3), scores = column(4);
    py::int_ one(1);
    // Areas count both end pixels: a box from 0 to 9 is 10 pixels wide.
    py::object areas = (x2 - x1 + one) * (y2 - y1 + one);
    py::object order = reversed(cp.attr("argsort")(scores, py::arg("kind") = "stable"));
    py::object rest = slice(py::int_(1), py::none(), py::none());
    py::list keep;
    py::object maximum = cp.attr("maximum"), minimum = cp.attr("minimum");

    // Each pass keeps the best remaining score and drops every other box whose overlap ratio with
    // it exceeds nms_thresh, so there are at most as many passes as boxes. Example: (0, 0, 9, 9)
    // and (5, 0, 14, 9) have areas of 100 and an intersection of 5 x 10 = 50, a ratio of 50 / 150,
    // about 0.33, at most 0.4, so both stay.
    while (holder::as_int(order.attr("size"), "the number of boxes") > 0) {
        py::object i = order[py::int_(0)];
        // Kept entries are 0-d device arrays of row indices, which get stacks into one index
        // array.
        keep.append(i);
        py::object others = order[rest];
        // copy=False skips the copy when the values are already float32.
        py::object xx1 = maximum(x1[i], x1[others]).attr("astype")(f32, py::arg("copy") = false);
        py::object yy1 = maximum(y1[i], y1[others]).attr("astype")(f32, py::arg("copy") = false);
        py::object xx2 = minimum(x2[i], x2[others]).attr("astype")(f32, py::arg("copy") = false);
        py::object yy2 = minimum(y2[i], y2[others]).attr("astype")(f32, py::arg("copy") = false);
        py::object w = maximum(py::float_(0.0), xx2 - xx1 + one);
        py::object h = maximum(py::float_(0.0), yy2 - yy1 + one);
        py::object inter = w * h;
        py::object ovr = inter / (areas[i] + areas[others] - inter);
        py::object inds = cp.attr("where")(ovr.attr("__le__")(thresh))[py::int_(0)];
        order = others[inds];
    }
    return keep;
}

py::object crop(Call& c) {
    py::object size = c["size"];
    // The crop is cut at twice size and shrunk to size below, and the matrix is halved to match.
    py::object result = c.global("crop_from_kps")(c["image"], c["kps"], size * py::int_(2));
    // unpacked like `cropped_image, M = ...`, but any result that is not exactly two values is a ValueError
    PyObject* it = PyObject_GetIter(result.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();  // the result's own error
        PyErr_Clear();
        bl::raise(PyExc_ValueError,
                  "crop_from_kps returned a " + bl::type_name(result) + " object, expected a crop and its matrix");
    }
    py::iterator items = py::reinterpret_steal<py::iterator>(it);
    std::vector<py::object> parts;
    for (py::handle item : items) {
        parts.push_back(py::reinterpret_borrow<py::object>(item));
        // Reading stops at a third item, enough to refuse the result without draining a long or
        // endless iterator.
        if (parts.size() > 2) break;
    }
    if (parts.size() != 2)
        bl::raise(PyExc_ValueError, parts.size() > 2 ? "crop_from_kps returned more than 2 values, expected 2"
                                                     : "crop_from_kps returned " + std::to_string(parts.size()) +
                                                           " value(s), expected 2");
    py::object cropped =
        c.global("resize")(parts[0], py::make_tuple(size, size), py::arg("interpolation") = c.global("INTER_AUTO"));
    // Halving every entry halves each point the matrix maps, so coordinates in the doubled crop
    // become coordinates in the size x size crop: with size 512, a point mapped to (800, 600) in
    // the 1024 crop lands at (400, 300).
    py::object matrix = inplace_div(parts[1], py::int_(2));
    return py::make_tuple(cropped, matrix);
}

py::object get(Call& c) {
    py::object self = c["self"];
    py::object cp = c.global("cp");
    py::object f32 = cp.attr("float32");
    py::object max_num = c["max_num"];  // compared as the interpreter does: any int, however large
    const bool by_area = c["metric"].equal(py::str("max"));
    py::object crop_size = c["crop_size"];

    // The detector works on R, G, B float32; the crops later come from a B, G, R copy of this
    // image.
    py::object image = c.global("to_float32")(c.global("bgr_to_rgb")(c["image"]));
    py::tuple shape = bl::shape_of(image);
    const long long height = holder::as_int(shape[0], "the image's height");
    const long long width = holder::as_int(shape[1], "the image's width");
    py::tuple input_size = self.attr("input_size");
    const long long model_w = holder::as_int(input_size[0], "the width in input_size");
    const long long model_h = holder::as_int(input_size[1], "the height in input_size");
    if (model_w <= 0 || model_h <= 0)
        bl::raise(PyExc_ValueError, "input_size must hold a positive width and height, not " + repr_text(input_size));

    long long new_w = 0, new_h = 0;
    // Fits the image into the input at its own aspect ratio, truncating the fitted side. Example:
    // 1280 x 720 into 640 x 640 has a ratio of 0.5625, not above 1, so new_w = 640 and new_h =
    // 360. A 1000 x 1 image gives new_h = 0.64, truncated to 0 and refused below, and an empty
    // image also leaves 0.
    if (height > 0 && width > 0) {
        const double im_ratio = static_cast<double>(height) / static_cast<double>(width);
        const double model_ratio = static_cast<double>(model_h) / static_cast<double>(model_w);
        if (im_ratio > model_ratio) {
            new_h = model_h;
            new_w = static_cast<long long>(static_cast<double>(new_h) / im_ratio);
        } else {
            new_w = model_w;
            new_h = static_cast<long long>(static_cast<double>(new_w) * im_ratio);
        }
    }
    if (new_w <= 0 || new_h <= 0)
        bl::raise(PyExc_ValueError, "an image of " + std::to_string(width) + " x " + std::to_string(height) +
                                        " pixels (width x height) does not fit the " + std::to_string(model_w) + " x " +
                                        std::to_string(model_h) + " detector input: a fitted side would be 0");
    // A single scale, new_h / height (0.5 in the example), divides x and y alike when boxes and
    // landmarks are mapped back; it is computed in float32.
    const float det_scale_f = static_cast<float>(new_h) / static_cast<float>(height);
    py::object det_scale = f32(static_cast<double>(det_scale_f));

    py::object resized = c.global("resize")(image, py::make_tuple(new_w, new_h));
    // The fitted image sits at the top-left of a zero-filled input, so mapping detector
    // coordinates back needs only the scale, with no offset.
    py::object det_image = cp.attr("zeros")(py::make_tuple(model_h, model_w, 3), py::arg("dtype") = f32);
    det_image[py::make_tuple(slice(py::none(), py::int_(new_h), py::none()),
                             slice(py::none(), py::int_(new_w), py::none()))] = resized;

    py::tuple found = self.attr("forward")(det_image, self.attr("det_thresh"));
    py::list scores_list(found[0]), bboxes_list(found[1]), kpss_list(found[2]);
    // forward adds one entry per stride even when no anchor passes, so this list is empty only
    // when there are no strides.
    if (py::len(scores_list) == 0) return py::list();

    py::object scores = cp.attr("vstack")(scores_list).attr("astype")(f32, py::arg("copy") = false);
    py::object bboxes = cp.attr("vstack")(bboxes_list).attr("astype")(f32, py::arg("copy") = false) / det_scale;
    py::object kpss = py::none();
    if (py::bool_(self.attr("use_kps")))
        kpss = cp.attr("vstack")(kpss_list).attr("astype")(f32, py::arg("copy") = false) / det_scale;

    // A detection whose score, box or landmarks are not finite has no place in the frame: left in, a NaN box
    // suppresses every face it is compared with and a NaN landmark fails the aligned crop, so it goes before the
    // sorting, the suppression and the selection see it, and the frame's other faces keep their records.
    auto finite_rows = [&](const py::object& a) {
        py::list axes;  // every axis but the rows'
        for (size_t k = 1; k < py::len(a.attr("shape")); ++k) axes.append(k);
        // A row stays only if all its values are finite: scores N x 1, boxes N x 4 and landmarks N
        // x 5 x 2 reduce over axes (1,), (1,) and (1, 2).
        return cp.attr("isfinite")(a).attr("all")(py::arg("axis") = py::tuple(axes));
    };
    py::object finite = finite_rows(scores) & finite_rows(bboxes);
    if (!kpss.is_none()) finite = finite & finite_rows(kpss);
    py::object rows = cp.attr("nonzero")(finite)[py::int_(0)];
    scores = scores[rows];
    bboxes = bboxes[rows];
    if (!kpss.is_none()) kpss = kpss[rows];

    // Rows by descending score, each laid out as x1, y1, x2, y2, score.
    py::object order = reversed(cp.attr("argsort")(scores.attr("ravel")(), py::arg("kind") = "stable"));
    py::object pre_det = cp.attr("hstack")(py::make_tuple(bboxes, scores)).attr("astype")(f32, py::arg("copy") = false);
    pre_det = pre_det[order];

    py::list keep = self.attr("nms")(pre_det);
    // nms returns no index only when every row was dropped as non-finite; an empty index of
    // order's type then selects no rows.
    py::object keep_idx =
        py::len(keep) ? cp.attr("stack")(keep) : cp.attr("zeros")(0, py::arg("dtype") = order.attr("dtype"));
    py::object det = pre_det[keep_idx];
    // Landmarks are put in score order first, so keep_idx picks the same rows as it does in
    // pre_det.
    if (!kpss.is_none()) kpss = kpss[order][keep_idx];

    py::object all = slice(py::none(), py::none(), py::none());
    auto column = [&](int k) { return det[py::make_tuple(all, py::int_(k))]; };
    // This applies only when more faces are found than max_num; with 0, the default, all faces are
    // kept.
    if (max_num > py::int_(0) && py::object(det.attr("shape")[py::int_(0)]) > max_num) {
        py::object area = (column(2) - column(0)) * (column(3) - column(1));
        py::object center_x = (column(0) + column(2)) / py::int_(2);
        py::object center_y = (column(1) + column(3)) / py::int_(2);
        // Laid out as (cy, cx) with integer halving: a height of 721 gives 360.
        py::object image_center = cp.attr("asarray")(py::make_tuple(height / 2, width / 2), py::arg("dtype") = f32);
        py::object offsets = cp.attr("vstack")(py::make_tuple(center_x - image_center[py::int_(1)],
                                                              center_y - image_center[py::int_(0)]))
                                 .attr("astype")(f32, py::arg("copy") = false);
        py::object offset_dist_squared = cp.attr("sum")(cp.attr("power")(offsets, 2.0), 0);
        // Example: a 100 x 100 box centred 50 pixels right of the image centre scores 10000 - 2 x
        // 2500 = 5000 by default, and 10000 with metric "max".
        py::object values = by_area ? area : area - offset_dist_squared * py::float_(2.0);
        // Descending by value, with ties in reverse input order.
        py::object bindex = reversed(cp.attr("argsort")(values, py::arg("kind") = "stable"));
        bindex = bindex[slice(py::none(), max_num, py::none())];
        det = det[bindex];
        if (!kpss.is_none()) kpss = kpss[bindex];
    }

    py::object source = c.global("rgb_to_bgr")(image);
    py::list faces;
    const long long kept = holder::as_int(det.attr("shape")[py::int_(0)], "the number of faces");
    py::object box_cols = slice(py::none(), py::int_(4), py::none());
    for (long long i = 0; i < kept; ++i) {
        py::object bbox = det[py::make_tuple(i, box_cols)];
        py::object score = det[py::make_tuple(i, 4)];
        // A record needs landmarks for the aligned crop, so an engine without landmark outputs
        // yields an empty list.
        if (kpss.is_none()) continue;
        py::object kps = kpss[py::int_(i)];
        bbox = bbox.attr("astype")(f32);
        // The crop is cut from the B, G, R float32 image at crop_size, and its matrix maps that
        // image's pixels into the crop.
        py::tuple cut = self.attr("crop")(source, kps, py::arg("size") = crop_size);
        faces.append(c.global("BmFace")(py::arg("bbox") = bbox, py::arg("score") = score, py::arg("kps") = kps,
                                        py::arg("image") = cut[0], py::arg("matrix") = cut[1]));
    }
    return faces;
}

// ------------------------------------------------------------------------------------------------ module

const char* const kGetDoc =
    "Main detection method: find the faces in a B, G, R device image.\n"
    "\n"
    "Returns one new BmFace per face with landmarks (bbox, score, kps, image, matrix), best first; max_num > 0\n"
    "keeps only that many, the largest (metric \"max\") or the largest and most central (any other metric).\n"
    "Detections whose score, box or landmarks are not finite are left out.";

// Everything imported here becomes a module global that the methods reach through c.global; get
// defaults to 512-pixel crops, max_num 0 (no limit) and metric "default", which ranks by both area
// and nearness to the centre.
void body(py::module_ m) {
    bl::from_import(m, "typing", {"Optional"});
    bl::import_as(m, "cupy", "cp");
    bl::import_as(m, "numpy", "np");
    bl::import_as(m, "tensorrt", "trt");
    bl::from_import(m, "..color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    bl::from_import(m, "..transform.affine", {"crop_from_kps"});
    bl::from_import(m, "..transform.resize", {"INTER_AUTO", "resize"});
    bl::from_import(m, "..utils.blob", {"to_blob"});
    bl::from_import(m, "..utils.dlpack", {"to_cupy", "to_numpy"});
    bl::from_import(m, "..utils.valuekinds", {"to_float32"});
    bl::from_import(m, ".schema", {"BmFace"});

    bl::make_class(
        m, "TrtFaceDetection", "Face detector running a multi-stride detection network from a TensorRT engine.",
        {{"__init__", bl::holder::init_params(), "None",
          bl::holder::init_doc("Load a TensorRT face-detection engine and bind its tensors.",
                               "    ValueError: the engine's outputs do not have a face detector's shapes."),
          init},
         {"initialize",
          {arg("self")},
          "",
          "Make and bind the tensor arrays and read the output layout and input size from the engine.",
          initialize},
         {"pre_process",
          {arg("self"), arg("image", kArray)},
          kArray,
          "Turn an R, G, B image in [0, 1] into the network's input blob.",
          pre_process},
         {"forward",
          {arg("self"), arg("image", kArray), arg("threshold", "float", Rule::Real)},
          "",
          "Run the network on an image and decode, per stride, the scores, boxes and landmarks of the anchors\n"
          "whose score is at least threshold, in pixels of the network input.",
          forward},
         {"distance2bbox",
          {arg("self"), arg("points", kArray), arg("distance", kArray), arg("max_shape").def_none()},
          kArray,
          "Boxes (x1, y1, x2, y2) from anchor points and their distances to the four sides.",
          distance2bbox},
         {"distance2kps",
          {arg("self"), arg("points", kArray), arg("distance", kArray), arg("max_shape").def_none()},
          kArray,
          "Landmark coordinates from anchor points and (x, y) offsets, never negative.",
          distance2kps},
         {"get",
          {arg("self"), arg("image", kArray), arg("crop_size", "int", Rule::Int).def(512),
           arg("max_num", "int", Rule::Int).def(0), arg("metric", "str", Rule::Str).def("default")},
          "list[BmFace]",
          kGetDoc,
          get},
         {"nms",
          {arg("self"), arg("dets", kArray)},
          "",
          "Greedy non-maximum suppression of rows x1, y1, x2, y2, score; the kept row indices, best first.",
          nms},
         {"crop",
          {arg("self"), arg("image", kArray), arg("kps", kArray), arg("size", "int", Rule::Int).def(512)},
          "tuple[cp.ndarray, cp.ndarray]",
          "Cut a size x size crop aligned on the landmarks; returns the crop and its matrix from image pixels.",
          crop}});
}

}  // namespace

BRIMLET_MODULE(facefinder, body)
