#include "serialization/image/turbojpeg.hpp"

#include "serialization/bytes.hpp"
#include "serialization/image/jpeg_markers.hpp"
#include "serialization/image/limits.hpp"

#include "support/gil.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolvar::serialization::image::turbo {
namespace {

// --- the library -----------------------------------------------------------

using tjhandle = void *;
enum { TJPF_RGB = 0, TJPF_BGR = 1, TJPF_GRAY = 6 };
enum { TJSAMP_420 = 2, TJSAMP_GRAY = 3 };
enum { TJCS_GRAY = 2, TJCS_CMYK = 3, TJCS_YCCK = 4 };
enum { TJFLAG_NOREALLOC = 1024, TJFLAG_STOPONWARNING = 8192, TJFLAG_LIMITSCANS = 32768 };
enum { TJERR_WARNING = 0 };

// Strict decoding stops at the first warning (corrupt or truncated data)
// instead of filling the rest of the image and reporting it at the end. The
// library's own scan limit (500) stands behind the stricter count of
// check_image either way.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
constexpr int kLenientDecodeFlags = TJFLAG_LIMITSCANS;

struct Api {
    tjhandle (*init_compress)();
    tjhandle (*init_decompress)();
    int (*destroy)(tjhandle);
    unsigned long (*buf_size)(int, int, int);
    int (*compress)(tjhandle, const unsigned char *, int, int, int, int, unsigned char **,
                    unsigned long *, int, int, int);
    int (*decompress_header)(tjhandle, const unsigned char *, unsigned long, int *, int *, int *, int *);
    int (*decompress)(tjhandle, const unsigned char *, unsigned long, unsigned char *, int, int, int,
                      int, int);
    char *(*error_text)(tjhandle);
    int (*error_code)(tjhandle);
};

Api g_api;
bool g_loaded = false;  // set once, under the GIL, when the module loads; never unloaded

// A TurboJPEG handle is not safe for concurrent use: every thread (callers
// and pool workers alike) keeps its own pair, made on first use and destroyed
// when the thread ends. A handle that reported a failure, a warning included,
// is destroyed there and never used again; the thread's next call makes a
// fresh one. A failure can leave a handle part-way through a file: after
// refusing a header, the decompressor still reads the next file as the rest
// of that one, and fails on it ("two SOI markers").
enum class Role { Compress, Decompress };

struct ThreadHandles {
    tjhandle of[2] = {nullptr, nullptr};
    ~ThreadHandles() {
        for (tjhandle h : of)
            if (h)
                g_api.destroy(h);
    }
};
thread_local ThreadHandles t_handles;

tjhandle handle(Role role) {
    tjhandle &h = t_handles.of[static_cast<int>(role)];
    if (!h && !(h = role == Role::Compress ? g_api.init_compress() : g_api.init_decompress()))
        throw std::runtime_error(role == Role::Compress ? "TurboJPEG: cannot create a compressor"
                                                        : "TurboJPEG: cannot create a decompressor");
    return h;
}

// What the thread's handle for `role` reported, read before the handle is
// discarded.
struct Failure {
    std::string text;  // the library's
    bool warning;      // corrupt or truncated data, not a refusal
    std::string what() const { return "TurboJPEG: " + text; }
};

Failure discard(Role role) {
    tjhandle &h = t_handles.of[static_cast<int>(role)];
    Failure failure{g_api.error_text(h), g_api.error_code(h) == TJERR_WARNING};
    g_api.destroy(h);
    h = nullptr;
    return failure;
}

// --- the worker pool -------------------------------------------------------

// A few threads that code strips. The caller of a batch works on it too and
// takes queued tasks itself while it waits, so a batch always finishes, also
// with every worker busy with other callers' strips (or none alive after a
// fork).
class Pool {
public:
    // Called with the GIL held.
    static Pool &get() {
        static std::mutex guard;
        static Pool *pool = nullptr;
        auto lock = support::lock_without_gil(guard);
        if (!pool || pool->pid_ != getpid())
            pool = new Pool();  // a pool inherited through fork() has no threads: left alone
        return *pool;
    }

    std::size_t workers() const { return threads_; }

    // Runs every task; the first failure's text is thrown after all ended.
    void run(std::vector<std::function<void()>> &tasks) {
        auto batch = std::make_shared<Batch>();
        batch->remaining = tasks.size();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t i = 1; i < tasks.size(); ++i)
                queue_.push_back(Item{batch, &tasks[i]});
        }
        cv_.notify_all();
        execute(Item{batch, &tasks[0]});
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (batch->remaining == 0)
                    break;
                if (!queue_.empty()) {
                    item = queue_.front();
                    queue_.pop_front();
                } else {
                    done_.wait(lock, [&] { return batch->remaining == 0 || !queue_.empty(); });
                    continue;
                }
            }
            execute(item);
        }
        if (batch->out_of_memory)
            throw std::bad_alloc();
        if (!batch->error.empty())
            throw std::runtime_error(batch->error);
    }

private:
    struct Batch {
        std::size_t remaining = 0;   // guarded by mutex_
        std::string error;           // guarded by mutex_
        bool out_of_memory = false;  // guarded by mutex_
    };
    struct Item {
        std::shared_ptr<Batch> batch;
        std::function<void()> *task = nullptr;
    };

    Pool() : pid_(getpid()) {
        unsigned n = std::thread::hardware_concurrency();
        std::size_t wanted = n > 1 ? std::min(n - 1, 7u) : 0;
        // Fewer workers when threads cannot be had: callers do the rest.
        for (; threads_ < wanted; ++threads_) {
            try {
                std::thread([this] { work(); }).detach();
            } catch (std::system_error &) {
                break;
            }
        }
    }

    void work() {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                item = queue_.front();
                queue_.pop_front();
            }
            execute(item);
        }
    }

    void execute(const Item &item) {
        std::string error;
        bool out_of_memory = false;
        try {
            (*item.task)();
        } catch (std::bad_alloc &) {
            out_of_memory = true;
        } catch (std::exception &e) {
            error = e.what();
        } catch (...) {
            error = "TurboJPEG: strip failed";
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error.empty() && item.batch->error.empty())
                item.batch->error = error;
            item.batch->out_of_memory = item.batch->out_of_memory || out_of_memory;
            --item.batch->remaining;
        }
        done_.notify_all();
    }

    pid_t pid_;
    std::size_t threads_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;    // work queued
    std::condition_variable done_;  // a task ended
    std::deque<Item> queue_;
};

// Strips of at least this many MCU rows: a strip costs a codec start-up.
constexpr int kMinStripRows = 4;
constexpr int kMaxStrips = 8;

int strip_count(int mcu_rows, std::size_t workers) {
    int by_size = mcu_rows / kMinStripRows;
    return std::max(1, std::min({by_size, kMaxStrips, static_cast<int>(workers) + 1}));
}

// --- input -----------------------------------------------------------------

// Pixels of an 8-bit image as TurboJPEG reads them: rows of packed pixels,
// any row pitch. Holds the buffer (and so the array's memory) while alive.
class Pixels {
public:
    explicit Pixels(nb::handle img) {
        if (PyObject_GetBuffer(img.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
            throw nb::python_error();
        held_ = true;
        const char *f = view_.format ? view_.format : "B";
        if (*f == '=' || *f == '<' || *f == '>' || *f == '@' || *f == '|')
            ++f;
        if (view_.itemsize != 1 || (std::strcmp(f, "B") != 0 && std::strcmp(f, "?") != 0))
            throw nb::type_error("TurboJPEG: the image must have 8-bit unsigned elements");
        if (view_.ndim == 2 || (view_.ndim == 3 && view_.shape[2] == 1))
            channels_ = 1;
        else if (view_.ndim == 3 && view_.shape[2] == 3)
            channels_ = 3;
        else
            throw nb::value_error("TurboJPEG: the image must be height x width or height x width x 3");
        if (view_.shape[0] < 1 || view_.shape[1] < 1 || view_.shape[0] > 65535 || view_.shape[1] > 65535)
            throw nb::value_error("TurboJPEG: image dimensions must be 1 to 65535");
        // No decoder takes more (a zero-stride array can be this large in a
        // byte, and its packed copy would not be).
        if (static_cast<unsigned long long>(view_.shape[0]) * static_cast<unsigned long long>(view_.shape[1]) *
                channels_ >
            kMaxPixels)
            throw nb::value_error(
                (std::string("TurboJPEG: the image has more than ") + std::to_string(kMaxPixels) + " values").c_str());
        Py_ssize_t pixel = view_.strides[1];
        Py_ssize_t channel = view_.ndim == 3 ? view_.strides[2] : 1;
        packed_ = pixel == channels_ && (channels_ == 1 || channel == 1) &&
                  view_.strides[0] >= pixel * view_.shape[1] && view_.strides[0] <= INT_MAX;
    }
    ~Pixels() {
        if (held_)
            PyBuffer_Release(&view_);
    }
    Pixels(const Pixels &) = delete;
    Pixels &operator=(const Pixels &) = delete;

    bool packed() const { return packed_; }
    int height() const { return static_cast<int>(view_.shape[0]); }
    int width() const { return static_cast<int>(view_.shape[1]); }
    int channels() const { return channels_; }
    int pitch() const { return static_cast<int>(view_.strides[0]); }
    const unsigned char *row(int y) const {
        return static_cast<const unsigned char *>(view_.buf) + static_cast<std::ptrdiff_t>(y) * view_.strides[0];
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    int channels_ = 0;
    bool packed_ = false;
};

// --- encoding --------------------------------------------------------------

struct EncodedStrip {
    std::vector<unsigned char> jpeg;
};

void compress_rows(const Pixels &px, int y0, int rows, int pixel_format, int samp, int quality,
                   std::vector<unsigned char> &out) {
    unsigned long cap = g_api.buf_size(px.width(), rows, samp);
    if (cap == static_cast<unsigned long>(-1))
        throw std::runtime_error("TurboJPEG: image too large");
    out.resize(cap);
    unsigned char *dst = out.data();
    unsigned long size = cap;
    if (g_api.compress(handle(Role::Compress), px.row(y0), px.width(), px.pitch(), rows, pixel_format, &dst, &size,
                       samp, quality, TJFLAG_NOREALLOC) != 0)
        throw std::runtime_error(discard(Role::Compress).what());
    out.resize(size);
}

using jpeg::Walk;

// Marker segments of a JPEG header, as TurboJPEG writes them: offsets of the
// frame header (SOF) and of the scan header (SOS), and where the entropy-coded
// data begins and ends (before EOI).
struct Layout {
    std::size_t sof = 0, sos = 0, data = 0, end = 0;
};

bool scan_layout(const unsigned char *d, std::size_t n, Layout &l) {
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[n - 2] != 0xFF || d[n - 1] != 0xD9)
        return false;
    return jpeg::walk_markers(d, n, [&](unsigned marker, std::size_t i, std::size_t len) {
        if (marker == 0xC0 || marker == 0xC1)
            l.sof = i;
        else if (jpeg::is_frame_marker(marker) || marker == 0xDD)
            return Walk::Fail;  // progressive, arithmetic coding, or restarts of its own
        if (marker == jpeg::kStartOfScan) {
            l.sos = i;
            l.data = i + 2 + len;
            l.end = n - 2;
            return l.sof != 0 ? Walk::Stop : Walk::Fail;
        }
        return Walk::Next;
    }) == jpeg::Walked::Stopped;
}

// One JPEG of the whole image from strips coded alone: the first strip's
// header with the full height and a restart interval of one strip, then each
// strip's entropy-coded data, a restart marker between two strips.
nb::bytes stitch(const std::vector<EncodedStrip> &strips, int height, int mcus_per_strip) {
    std::vector<Layout> layouts(strips.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < strips.size(); ++i) {
        if (!scan_layout(strips[i].jpeg.data(), strips[i].jpeg.size(), layouts[i]))
            throw std::runtime_error("TurboJPEG: unexpected strip layout");
        total += layouts[i].end - layouts[i].data + (i > 0 ? 2 : 0);  // RST before all but the first
    }
    const Layout &first = layouts[0];
    const unsigned char *head = strips[0].jpeg.data();
    total += first.data + 6 + 2;  // header, DRI, EOI
    PyObject *out = nullptr;
    {
        // Called with the GIL held.
        out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
        if (!out)
            throw nb::python_error();
    }
    auto *p = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out));
    std::memcpy(p, head, first.sos);
    // The frame height: SOF is FF Cn, length, precision, then height.
    p[first.sof + 5] = static_cast<unsigned char>(height >> 8);
    p[first.sof + 6] = static_cast<unsigned char>(height & 0xFF);
    p += first.sos;
    const unsigned char dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<unsigned char>(mcus_per_strip >> 8),
                                  static_cast<unsigned char>(mcus_per_strip & 0xFF)};
    std::memcpy(p, dri, 6);
    p += 6;
    std::memcpy(p, head + first.sos, first.data - first.sos);
    p += first.data - first.sos;
    for (std::size_t i = 0; i < strips.size(); ++i) {
        if (i > 0) {
            *p++ = 0xFF;
            *p++ = static_cast<unsigned char>(0xD0 + ((i - 1) & 7));
        }
        std::size_t len = layouts[i].end - layouts[i].data;
        std::memcpy(p, strips[i].jpeg.data() + layouts[i].data, len);
        p += len;
    }
    *p++ = 0xFF;
    *p++ = 0xD9;
    if (p != reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out)) + total) {
        Py_DECREF(out);
        throw std::logic_error("TurboJPEG: stitched size mismatch");
    }
    return nb::steal<nb::bytes>(out);
}

// --- decoding --------------------------------------------------------------

// A JPEG written by `stitch` (or any baseline file whose restart interval is
// a whole number of MCU rows): its restart segments.
struct Segments {
    std::size_t header_end = 0;  // up to SOS
    std::size_t sof = 0;
    std::size_t sos = 0, data = 0;
    int mcu_h = 0, rows_per_segment = 0;  // MCU rows per restart interval
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // entropy data of each segment
};

bool find_segments(const unsigned char *d, std::size_t n, int width, int height, bool grey, Segments &s) {
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return false;
    int interval = 0;
    int hmax = 1, vmax = 1;
    jpeg::Walked walked = jpeg::walk_markers(d, n, [&](unsigned marker, std::size_t i, std::size_t len) {
        if (marker == 0xC0 || marker == 0xC1) {
            s.sof = i;
            if (len < 8)
                return Walk::Fail;
            int comps = d[i + 9];
            if (comps != (grey ? 1 : 3) || len != static_cast<std::size_t>(8 + 3 * comps))
                return Walk::Fail;
            for (int c = 0; c < comps; ++c) {
                int hs = d[i + 11 + 3 * c] >> 4, vs = d[i + 11 + 3 * c] & 15;
                if (c == 0) {
                    hmax = hs;
                    vmax = vs;
                } else if (hs != 1 || vs != 1) {
                    return Walk::Fail;
                }
            }
            if (hmax < 1 || hmax > 2 || vmax < 1 || vmax > 2)
                return Walk::Fail;
        } else if (jpeg::is_frame_marker(marker)) {
            return Walk::Fail;
        } else if (marker == 0xDD) {
            if (len != 4)
                return Walk::Fail;
            interval = static_cast<int>(jpeg::be16(d + i + 4));
        } else if (marker == jpeg::kStartOfScan) {
            if (!s.sof || interval == 0)
                return Walk::Fail;
            s.sos = i;
            s.data = i + 2 + len;
            s.header_end = i;
            return Walk::Stop;
        }
        return Walk::Next;
    });
    if (walked != jpeg::Walked::Stopped)
        return false;
    s.mcu_h = 8 * vmax;
    int mcus_per_row = (width + 8 * hmax - 1) / (8 * hmax);
    int mcu_rows = (height + s.mcu_h - 1) / s.mcu_h;
    if (interval % mcus_per_row != 0)
        return false;
    s.rows_per_segment = interval / mcus_per_row;
    std::size_t expected = static_cast<std::size_t>((mcu_rows + s.rows_per_segment - 1) / s.rows_per_segment);
    // Split the entropy data at RST0..7 (in order) up to EOI; any other
    // marker in the data, or a count that does not match, means another kind
    // of file, decoded in one piece.
    std::size_t start = s.data;
    unsigned next = 0;
    for (std::size_t j = s.data; j + 1 < n; ++j) {
        if (d[j] != 0xFF)
            continue;
        unsigned m = d[j + 1];
        if (m == 0x00)
            continue;
        if (m == 0xD0 + next) {
            s.spans.emplace_back(start, j);
            start = j + 2;
            next = (next + 1) & 7;
            ++j;
        } else if (m == 0xD9) {
            s.spans.emplace_back(start, j);
            return s.spans.size() == expected && expected > 1;
        } else {
            return false;
        }
    }
    return false;
}

// A JPEG of MCU rows [row0, row0 + rows) of the image: its header with that
// height, then the entropy data of the segments that cover them.
std::vector<unsigned char> sub_jpeg(const unsigned char *d, const Segments &s, std::size_t first,
                                    std::size_t last, int height) {
    std::vector<unsigned char> out;
    std::size_t size = s.header_end + (s.data - s.sos) + 2;
    for (std::size_t k = first; k <= last; ++k)
        size += s.spans[k].second - s.spans[k].first + 2;
    out.reserve(size);
    out.insert(out.end(), d, d + s.header_end);
    out[s.sof + 5] = static_cast<unsigned char>(height >> 8);
    out[s.sof + 6] = static_cast<unsigned char>(height & 0xFF);
    out.insert(out.end(), d + s.sos, d + s.data);
    for (std::size_t k = first; k <= last; ++k) {
        if (k > first) {
            out.push_back(0xFF);
            out.push_back(static_cast<unsigned char>(0xD0 + ((k - first - 1) & 7)));
        }
        out.insert(out.end(), d + s.spans[k].first, d + s.spans[k].second);
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

void decompress_into(const unsigned char *jpeg, std::size_t size, unsigned char *dst, int width, int pitch,
                     int height, int pixel_format, bool allow_warnings) {
    if (g_api.decompress(handle(Role::Decompress), jpeg, size, dst, width, pitch, height, pixel_format,
                         kDecodeFlags) != 0) {
        Failure failure = discard(Role::Decompress);
        // A sub-image ends inside its last segment, the one borrowed from the
        // next strip: the decoder notes the bytes it did not need before the
        // end-of-image marker, which is no failure. Any other warning (data
        // skipped before a restart marker, a premature end) is one: the
        // whole-image decode refuses it too. The borrowed segment itself is
        // checked by the strip that owns it.
        if (allow_warnings && failure.warning && failure.text.find("before marker 0xd9") != std::string::npos)
            return;
        throw std::runtime_error(failure.what());
    }
}

// A failed allocation of the coder's own raises MemoryError, as a failed
// allocation of Python's does, rather than the C++ exception's text. Called
// with the GIL held.
template <class Code>
auto memory_errors_as_python(Code &&code) -> decltype(code()) {
    try {
        return code();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
        throw nb::python_error();
    }
}

nb::bytes encode_pixels(nb::handle image, int quality, bool rgb, bool parallel);
nb::object decode_pixels(nb::handle np, nb::handle jpeg, bool rgb, bool parallel, std::string *damage);

}  // namespace

bool load() {
    if (g_loaded)
        return true;
    void *lib = dlopen("libturbojpeg.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return false;
    bool ok = true;
    auto sym = [&](auto &fn, const char *name) {
        void *p = dlsym(lib, name);
        ok = ok && p;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    sym(g_api.init_compress, "tjInitCompress");
    sym(g_api.init_decompress, "tjInitDecompress");
    sym(g_api.destroy, "tjDestroy");
    sym(g_api.buf_size, "tjBufSize");
    sym(g_api.compress, "tjCompress2");
    sym(g_api.decompress_header, "tjDecompressHeader3");
    sym(g_api.decompress, "tjDecompress2");
    sym(g_api.error_text, "tjGetErrorStr2");
    sym(g_api.error_code, "tjGetErrorCode");
    if (!ok) {
        dlclose(lib);
        return false;
    }
    g_loaded = true;
    return true;
}

nb::bytes encode(nb::handle image, int quality, bool rgb, bool parallel) {
    return memory_errors_as_python([&] { return encode_pixels(image, quality, rgb, parallel); });
}

nb::object decode(nb::handle np, nb::handle jpeg, bool rgb, bool parallel, std::string *damage) {
    return memory_errors_as_python([&] { return decode_pixels(np, jpeg, rgb, parallel, damage); });
}

namespace {

nb::bytes encode_pixels(nb::handle image, int quality, bool rgb, bool parallel) {
    if (!g_loaded)
        throw std::runtime_error("TurboJPEG: library not loaded");
    nb::object source = nb::borrow(image);
    auto px = std::make_unique<Pixels>(source);
    if (!px->packed()) {
        px.reset();
        source = nb::module_::import_("numpy").attr("ascontiguousarray")(image);
        px = std::make_unique<Pixels>(source);
    }
    bool grey = px->channels() == 1;
    int samp = grey ? TJSAMP_GRAY : TJSAMP_420;
    int format = grey ? TJPF_GRAY : (rgb ? TJPF_RGB : TJPF_BGR);
    int w = px->width(), h = px->height();
    int mcu_h = grey ? 8 : 16, mcu_w = grey ? 8 : 16;
    int mcu_rows = (h + mcu_h - 1) / mcu_h;
    int mcus_per_row = (w + mcu_w - 1) / mcu_w;

    // The pool's threads start only for a caller that asks for strips.
    Pool *pool = parallel ? &Pool::get() : nullptr;
    int strips = pool ? strip_count(mcu_rows, pool->workers()) : 1;
    int rows_per_strip = (mcu_rows + strips - 1) / strips;
    if (static_cast<long>(rows_per_strip) * mcus_per_row > 65535)
        strips = 1;  // the restart interval would not fit its 16-bit field
    if (strips > 1)
        strips = (mcu_rows + rows_per_strip - 1) / rows_per_strip;

    std::vector<EncodedStrip> out(static_cast<std::size_t>(strips));
    {
        support::ReleaseGil release;
        if (strips == 1) {
            compress_rows(*px, 0, h, format, samp, quality, out[0].jpeg);
        } else {
            std::vector<std::function<void()>> tasks;
            for (int i = 0; i < strips; ++i) {
                int y0 = i * rows_per_strip * mcu_h;
                int rows = std::min(h - y0, rows_per_strip * mcu_h);
                tasks.emplace_back([&, i, y0, rows] {
                    compress_rows(*px, y0, rows, format, samp, quality, out[static_cast<std::size_t>(i)].jpeg);
                });
            }
            pool->run(tasks);
        }
    }
    if (strips == 1)
        return nb::bytes(reinterpret_cast<const char *>(out[0].jpeg.data()), out[0].jpeg.size());
    return stitch(out, h, rows_per_strip * mcus_per_row);
}

nb::object decode_pixels(nb::handle np, nb::handle jpeg, bool rgb, bool parallel, std::string *damage) {
    if (!g_loaded)
        throw std::runtime_error("TurboJPEG: library not loaded");
    bytes::ByteView in(jpeg);
    if (in.size() > ULONG_MAX)
        throw nb::value_error("TurboJPEG: data too large");
    int w = 0, h = 0, samp = 0, colorspace = 0;
    if (g_api.decompress_header(handle(Role::Decompress), in.bytes(), in.size(), &w, &h, &samp, &colorspace) != 0)
        throw CannotDecode(discard(Role::Decompress).what());
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
        throw CannotDecode("TurboJPEG: no conversion from CMYK or YCCK");
    if (w < 1 || h < 1)
        throw nb::value_error("TurboJPEG: invalid image size");
    bool grey = colorspace == TJCS_GRAY;
    int channels = grey ? 1 : 3;
    int format = grey ? TJPF_GRAY : (rgb ? TJPF_RGB : TJPF_BGR);
    nb::object shape = grey ? nb::object(nb::make_tuple(h, w)) : nb::object(nb::make_tuple(h, w, 3));
    nb::object arr = np.attr("empty")(shape, "dtype"_a = "uint8");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw nb::python_error();
    auto *dst = static_cast<unsigned char *>(view.buf);
    PyBuffer_Release(&view);  // `arr` owns the memory and outlives the call
    const int pitch = w * channels;  // w <= 65535

    Segments seg;
    Pool *pool = parallel ? &Pool::get() : nullptr;
    bool split = !damage && pool && pool->workers() > 0 && find_segments(in.bytes(), in.size(), w, h, grey, seg);
    {
        support::ReleaseGil release;
        if (!split) {
            int flags = damage ? kLenientDecodeFlags : kDecodeFlags;
            if (g_api.decompress(handle(Role::Decompress), in.bytes(), in.size(), dst, w, 0, h, format, flags) != 0) {
                Failure failure = discard(Role::Decompress);
                if (!damage || !failure.warning)
                    throw std::runtime_error(failure.what());
                *damage = failure.text;
            }
        } else {
            // Strip k is decoded with the first MCU row of strip k + 1 below
            // it, so that its last pixel row and the next strip's first one
            // get the chroma neighbours that decoding in one piece gives them
            // (4:2:0 upsampling looks one row up and down). Strip k + 1 then
            // writes its rows from its second one on.
            std::size_t n = seg.spans.size();
            std::size_t groups = std::min<std::size_t>(n, pool->workers() + 1);
            std::size_t per = (n + groups - 1) / groups;
            groups = (n + per - 1) / per;
            const int seg_rows = seg.rows_per_segment * seg.mcu_h;
            std::vector<std::function<void()>> tasks;
            for (std::size_t g = 0; g < groups; ++g) {
                std::size_t first = g * per, last = std::min(n, first + per) - 1;
                tasks.emplace_back([&, first, last] {
                    int y0 = static_cast<int>(first) * seg_rows;
                    int own = std::min(h - y0, static_cast<int>(last - first + 1) * seg_rows);
                    bool more = last + 1 < n;
                    int rows = more ? std::min(h - y0, own + seg.mcu_h) : own;
                    std::vector<unsigned char> part =
                        sub_jpeg(in.bytes(), seg, first, more ? last + 1 : last, rows);
                    std::vector<unsigned char> pixels(static_cast<std::size_t>(rows) * pitch);
                    decompress_into(part.data(), part.size(), pixels.data(), w, pitch, rows, format, more);
                    int skip = first == 0 ? 0 : 1;  // the previous group wrote this row
                    int copy = own - skip + (more ? 1 : 0);
                    std::memcpy(dst + static_cast<std::size_t>(y0 + skip) * pitch,
                                pixels.data() + static_cast<std::size_t>(skip) * pitch,
                                static_cast<std::size_t>(copy) * pitch);
                });
            }
            pool->run(tasks);
        }
    }
    return arr;
}

}  // namespace

}  // namespace tolvar::serialization::image::turbo
