/*
 * Moves text, PNG images and file lists between the Windows clipboard and codec values. A read
 * opens the clipboard, copies out the first requested format it can get, and closes it again
 * before any image is decoded or encoded. A write has two steps: `prepareClipboardItems` checks
 * the arguments and builds global memory blocks without touching the clipboard, then
 * `setClipboardItems` hands those blocks over. `ClipboardItems` carries them between the steps and
 * keeps track of which ones still have to be freed. `copyBlock` and `readDropFiles` open nothing
 * themselves, so their caller must hold an `OpenClipboardScope`.
 */
#include "runner/windows/windows_clipboard.h"

#include <objbase.h>
#include <shellapi.h>
#include <wincodec.h>

#include <cstring>

#include "runner/windows/com_ptr.h"
#include "runner/windows/windows_text.h"

namespace zorv::runner::windows_clipboard {

namespace cf = clipboard_formats;
using codec::Value;

namespace {

// The imaging component's names, written out here so no import library is needed for them.
const CLSID kImagingFactory = {0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
const GUID kContainerPng = {0x1b7cfaf4, 0x713f, 0x473c, {0xbb, 0xcd, 0x61, 0x37, 0x42, 0x5f, 0xae, 0xaf}};
const GUID kBgra32 = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0f}};

// Fills the caller's pointer and returns its address merely as a success mark; null means no
// factory could be made.
ComPtr<IWICImagingFactory>* makeFactory(ComPtr<IWICImagingFactory>& factory) {
    if (FAILED(CoCreateInstance(kImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(IWICImagingFactory),
                                reinterpret_cast<void**>(factory.out()))) ||
        !factory)
        return nullptr;
    return &factory;
}

// The clipboard stays open while this lives; closed on every way out.
class OpenClipboardScope {
public:
    // Reads retry a busy clipboard (five tries 15 ms apart); writes do not.
    OpenClipboardScope(HWND owner, int tries) {
        // The wait comes before each retry and not after the last one, so five tries sleep at most
        // 4 x 15 = 60 ms.
        for (int i = 0; i < tries && !_open; ++i) {
            if (i > 0)
                Sleep(15);
            _open = OpenClipboard(owner) != FALSE;
        }
    }
    ~OpenClipboardScope() { close(); }
    OpenClipboardScope(const OpenClipboardScope&) = delete;
    OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
    bool open() const { return _open; }
    void close() {
        // The flag makes a second call harmless: `readClipboard` closes early and the destructor
        // then has nothing left to do.
        if (_open)
            CloseClipboard();
        _open = false;
    }

private:
    bool _open = false;
};

// The block of `format`, copied out, when it is there, not empty, within `limit` and lockable.
std::optional<Bytes> copyBlock(UINT format, std::size_t limit) {
    // A registered format is 0 when its registration failed, so 0 is treated as a format that is
    // not there.
    if (format == 0 || !IsClipboardFormatAvailable(format))
        return std::nullopt;
    const HANDLE handle = GetClipboardData(format);
    if (!handle)
        return std::nullopt;
    // The size of the global block can exceed what the writer asked for, so callers must expect
    // extra bytes after the real data.
    const SIZE_T size = GlobalSize(handle);
    if (size == 0 || size > limit)
        return std::nullopt;
    const void* data = GlobalLock(handle);
    if (!data)
        return std::nullopt;
    // The handle stays the clipboard's property and must not be freed here. The copy lets callers
    // go on working after the clipboard is closed.
    Bytes out(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    GlobalUnlock(handle);
    return out;
}

// Gives 0 when no window owns the clipboard; `clipboardMetadata` and `clipboardChangedBy` both
// read 0 as unknown.
DWORD ownerProcess() {
    const HWND owner = GetClipboardOwner();
    DWORD pid = 0;
    if (owner)
        GetWindowThreadProcessId(owner, &pid);
    return pid;
}

bool fileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    // Directories and reparse points, such as symbolic links, are turned down along with paths
    // that cannot be queried.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

const Value* member(const Value& arguments, const char* key) {
    if (!arguments.is_object())
        return nullptr;
    const auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

// ---- items ----

ClipboardItems& ClipboardItems::operator=(ClipboardItems&& other) noexcept {
    if (this != &other) {
        // The blocks held so far are freed first, because replacing the vector would drop their
        // handles without releasing the memory.
        clear();
        _items = std::move(other._items);
    }
    return *this;
}

bool ClipboardItems::add(UINT format, const void* data, std::size_t size) {
    if (format == 0 || size == 0)
        return false;
    // `SetClipboardData` needs memory allocated as movable, so a fixed block would not do here.
    const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!block)
        return false;
    void* to = GlobalLock(block);
    if (!to) {
        GlobalFree(block);
        return false;
    }
    std::memcpy(to, data, size);
    GlobalUnlock(block);
    // From here on the list owns the block, until `taken` or `clear`.
    _items.push_back({format, block});
    return true;
}

void ClipboardItems::clear() {
    for (Item& item : _items)
        if (item.block)
            GlobalFree(item.block);
    _items.clear();
}

UINT pngFormat() {
    // Registering a name that already exists returns the same number, so programs using this name
    // share the format. The static keeps it for the life of the process.
    static const UINT format = RegisterClipboardFormatW(L"PNG");
    return format;
}

UINT dropEffectFormat() {
    static const UINT format = RegisterClipboardFormatW(L"Preferred DropEffect");
    return format;
}

// ---- reading ----

Value clipboardMetadata() {
    Value map = Value::object();
    const DWORD sequence = GetClipboardSequenceNumber();
    if (sequence != 0)
        map["revision"] = std::int64_t(sequence);
    if (const DWORD pid = ownerProcess())
        map["owner"] = std::to_string(pid);
    return map;
}

bool clipboardChangedBy(DWORD processId, DWORD sequence) {
    const DWORD now = GetClipboardSequenceNumber();
    return processId != 0 && now != 0 && now != sequence && ownerProcess() == processId;
}

std::vector<std::string> readDropFiles() {
    std::vector<std::string> paths;
    // This copy serves the size and structure check; the names themselves are then read through
    // the clipboard's own handle.
    const auto block = copyBlock(CF_HDROP, cf::kDropMaxBytes);
    if (!block || !cf::dropFilesValid(block->data(), block->size()))
        return paths;
    const auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP));
    if (!drop)
        return paths;
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    // The limit is on positions, not on accepted names: a skipped entry still uses up one of the
    // places.
    for (UINT i = 0; i < count && i < cf::kDropMaxFiles; ++i) {
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        if (length == 0 || length > cf::kDropMaxNameUnits)
            continue;
        // The reported length leaves out the terminating null. A 10-unit name needs a buffer of
        // 11, and the resize below cuts it back to 10.
        std::wstring name(length + 1, L'\0');
        if (DragQueryFileW(drop, i, name.data(), length + 1) != length)
            continue;
        name.resize(length);
        if (auto utf8 = narrow(name))
            paths.push_back(std::move(*utf8));
    }
    return paths;
}

Value readClipboard(const Value& arguments, const std::optional<OwnerCondition>& condition) {
    const Value* formats = member(arguments, "formats");
    const Value* metadata = member(arguments, "metadataOnly");
    const bool metadataOnly = metadata && metadata->is_boolean() && metadata->get<bool>();
    // Opened before the condition is tested, since no other program can replace the contents while
    // it is held. Testing first would leave a gap between the check and the read.
    OpenClipboardScope clipboard(nullptr, 5);
    if (!clipboard.open())
        return nullptr;
    if (condition && !clipboardChangedBy(condition->processId, condition->sequence))
        return nullptr;
    if (metadataOnly)
        return clipboardMetadata();
    if (!formats || !formats->is_array())
        return nullptr;

    std::string found;
    bool fromBitmap = false;
    std::optional<Bytes> block;
    // The caller's order is the order of preference: the first format that yields data wins, and
    // entries that are not strings are passed over.
    for (const Value& entry : *formats) {
        if (!entry.is_string())
            continue;
        const std::string& format = entry.get_ref<const std::string&>();
        if (format == "application/x-zorv-local-files") {
            std::vector<std::string> paths = readDropFiles();
            // A file list is returned at once, without revision or owner. An empty one lets the
            // loop go on to the next format.
            if (!paths.empty()) {
                Value files = Value::object();
                files["format"] = format;
                files["paths"] = std::move(paths);
                return files;
            }
        } else if (format == "text/plain") {
            block = copyBlock(CF_UNICODETEXT, cf::kTextMaxBlockBytes);
        } else if (format == "image/png") {
            block = copyBlock(pngFormat(), cf::kPngMaxBytesIn);
            // The bitmap formats are tried only when no PNG block could be copied, with the V5
            // form ahead of the older one.
            if (!block) {
                fromBitmap = true;
                block = copyBlock(CF_DIBV5, cf::kDibMaxBytes);
                if (!block)
                    block = copyBlock(CF_DIB, cf::kDibMaxBytes);
            }
        }
        if (block) {
            found = format;
            break;
        }
    }
    // Revision and owner are taken while the clipboard is still held, so they describe the same
    // contents as the copied block. Closing right after keeps other programs from waiting on the
    // image work below.
    Value result = clipboardMetadata();
    clipboard.close();
    if (!block)
        return nullptr;
    // Text is tested before `fromBitmap` because that flag can be left over from a failed image
    // attempt. With formats image/png then text/plain and only text present, the flag is true but
    // the block holds text.
    if (found == "text/plain") {
        // Halving turns bytes into UTF-16 units and drops an odd last byte: 7 bytes give 3 units.
        const auto text = cf::textFromBlock(reinterpret_cast<const char16_t*>(block->data()),
                                            block->size() / 2);
        if (!text)
            return nullptr;
        result["text"] = *text;
    } else if (fromBitmap) {
        Bytes png = dibToPng(block->data(), block->size());
        if (png.empty())
            return nullptr;
        result["bytes"] = Value::binary(std::move(png));
    } else {
        // The PNG up to IEND; one that does not walk is refused, with no turn to the bitmaps.
        const std::size_t length = cf::pngLength(*block);
        // The decoded bitmap is thrown away; decoding is done only to prove that the image can be
        // read.
        if (length == 0 || pngToDib(block->data(), length).empty())
            return nullptr;
        // Cuts off whatever follows the PNG in the block, such as allocation padding.
        block->resize(length);
        result["bytes"] = Value::binary(std::move(*block));
    }
    result["format"] = found;
    return result;
}

// ---- writing ----

ClipboardItems prepareClipboardItems(const Value& arguments) {
    ClipboardItems items;
    const Value* formatValue = member(arguments, "format");
    if (!formatValue || !formatValue->is_string())
        return items;
    const std::string& format = formatValue->get_ref<const std::string&>();
    if (format == "text/plain") {
        const Value* text = member(arguments, "text");
        const auto units = text && text->is_string()
                               ? cf::textToWrite(text->get_ref<const std::string&>())
                               : std::nullopt;
        // One unit is added for the terminating null that this format requires: two units of text
        // make a block of 3 x 2 = 6 bytes.
        if (units)
            items.add(CF_UNICODETEXT, units->c_str(), (units->size() + 1) * sizeof(char16_t));
    } else if (format == "image/png") {
        const Value* bytes = member(arguments, "bytes");
        if (!bytes || !bytes->is_binary())
            return items;
        const auto& png = bytes->get_binary();
        // Nothing may follow IEND: what is written is exactly what was checked.
        if (png.empty() || cf::pngLength(png.data(), png.size()) != png.size())
            return items;
        const Bytes bitmap = pngToDib(png.data(), png.size());
        // Both forms are offered or neither: if the second `add` fails, `clear` also frees the
        // first block.
        if (bitmap.empty() || !items.add(CF_DIBV5, bitmap.data(), bitmap.size()) ||
            !items.add(pngFormat(), png.data(), png.size()))
            items.clear();
    } else if (format == "application/x-zorv-local-files") {
        const Value* paths = member(arguments, "paths");
        if (!paths || !paths->is_array() || paths->empty() || paths->size() > cf::kDropMaxFiles)
            return items;
        std::vector<std::u16string> wide;
        // One unacceptable path refuses the whole list, so a copy never silently leaves files out.
        for (const Value& path : *paths) {
            if (!path.is_string())
                return items;
            const std::string& text = path.get_ref<const std::string&>();
            if (!cf::localPathAcceptable(text) || !fileExists(text))
                return items;
            const std::wstring units = widen(text);
            // `wchar_t` is 16 bits wide on Windows, so the units carry over one for one, surrogate
            // pairs included.
            wide.emplace_back(units.begin(), units.end());
        }
        const Bytes drop = cf::dropFilesBlock(wide);
        const DWORD copy = 1;  // DROPEFFECT_COPY
        if (!items.add(CF_HDROP, drop.data(), drop.size()) ||
            !items.add(dropEffectFormat(), &copy, sizeof copy))
            items.clear();
    }
    return items;
}

Value setClipboardItems(ClipboardItems& items, HWND window) {
    // A window is required because emptying a clipboard opened without one leaves it with no
    // owner, and `SetClipboardData` then fails.
    if (items.empty() || !window)
        return false;
    OpenClipboardScope clipboard(window, 1);
    // Emptying also makes `window` the owner, which the checks after closing depend on.
    if (!clipboard.open() || !EmptyClipboard())
        return false;
    UINT firstFormat = 0;
    HANDLE firstHandle = nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const HANDLE set = SetClipboardData(items.format(i), items.block(i));
        // A refused format is skipped and its block stays with `items` to be freed. The write
        // succeeds if at least one format was accepted.
        if (!set)
            continue;
        // Must follow a successful hand-over directly: the system now owns the memory, and freeing
        // it from the list would destroy clipboard data.
        items.taken(i);
        if (!firstFormat) {
            firstFormat = items.format(i);
            firstHandle = set;
        }
    }
    if (!firstFormat)
        return false;
    // Read after the last format is set and before closing, so no other program's write can be
    // counted in it.
    const DWORD sequence = GetClipboardSequenceNumber();
    clipboard.close();
    Value result = Value::object();
    result["ok"] = true;
    if (sequence != 0 && GetClipboardOwner() == window && GetClipboardSequenceNumber() == sequence) {
        result["revision"] = std::int64_t(sequence);
        return result;
    }
    // Closing may itself move the sequence on (delayed formats are synthesised then): confirm
    // the write is still ours before naming its revision.
    OpenClipboardScope again(nullptr, 1);
    if (again.open() && GetClipboardOwner() == window) {
        const DWORD now = GetClipboardSequenceNumber();
        // A moved sequence number is accepted only if the first stored format still has the very
        // handle set above. A later write by the same window would pass the owner test but not
        // normally this one.
        if (now != 0 && (now == sequence || GetClipboardData(firstFormat) == firstHandle))
            result["revision"] = std::int64_t(now);
    }
    return result;
}

// ---- conversions ----

Bytes pngToDib(const std::uint8_t* data, std::size_t size) {
    if (!data || size == 0 || size > cf::kPngMaxThroughIend)
        return {};
    ComPtr<IWICImagingFactory> factory;
    if (!makeFactory(factory))
        return {};
    ComPtr<IWICStream> stream;
    // The stream reads the caller's memory in place, so `data` must stay valid until the decoding
    // below is finished.
    if (FAILED(factory->CreateStream(stream.out())) ||
        FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(data), DWORD(size))))
        return {};
    ComPtr<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoder(kContainerPng, nullptr, decoder.out())) ||
        FAILED(decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand)))
        return {};
    GUID container{};
    UINT frames = 0;
    if (FAILED(decoder->GetContainerFormat(&container)) || container != kContainerPng ||
        FAILED(decoder->GetFrameCount(&frames)) || frames != 1)
        return {};
    ComPtr<IWICBitmapFrameDecode> frame;
    UINT width = 0, height = 0;
    // The product is widened to 64 bits first: 65536 x 65536 would wrap to 0 in 32 bits and slip
    // under the limit.
    if (FAILED(decoder->GetFrame(0, frame.out())) || FAILED(frame->GetSize(&width, &height)) ||
        width == 0 || height == 0 || std::uint64_t(width) * height > cf::kMaxPixels)
        return {};
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(frame.p, kBgra32, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return {};
    Bytes out = cf::dibV5Header(width, height);
    const std::size_t header = out.size();
    // Four bytes per pixel with no row padding: a 100 x 50 image takes 20000 bytes after the
    // header.
    const std::size_t pixels = std::size_t(width) * height * 4;
    out.resize(header + pixels);
    if (FAILED(converter->CopyPixels(nullptr, width * 4, UINT(pixels), out.data() + header)))
        return {};
    return out;
}

Bytes dibToPng(const std::uint8_t* data, std::size_t size) {
    const auto layout = cf::dibLayout(data, size);
    if (!layout)
        return {};
    // Brings the accepted bitmap layouts to one form, so the encoder below handles only top-down
    // BGRA rows of `width * 4` bytes.
    Bytes pixels = cf::topDownBgra(data, *layout);
    const UINT width = UINT(layout->width), height = UINT(layout->height);
    ComPtr<IWICImagingFactory> factory;
    if (!makeFactory(factory))
        return {};
    ComPtr<IStream> stream;
    // TRUE makes the stream free its memory on its last release, so nothing here calls
    // `GlobalFree`.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.out())))
        return {};
    ComPtr<IWICBitmapEncoder> encoder;
    if (FAILED(factory->CreateEncoder(kContainerPng, nullptr, encoder.out())) ||
        FAILED(encoder->Initialize(stream.p, WICBitmapEncoderNoCache)))
        return {};
    ComPtr<IWICBitmapFrameEncode> frame;
    ComPtr<IPropertyBag2> options;
    if (FAILED(encoder->CreateNewFrame(frame.out(), options.out())) ||
        FAILED(frame->Initialize(options.p)) || FAILED(frame->SetSize(width, height)))
        return {};
    // `SetPixelFormat` writes back the format the encoder will really use, hence a variable that
    // is compared afterwards.
    GUID format = kBgra32;
    if (FAILED(frame->SetPixelFormat(&format)) || format != kBgra32)
        return {};  // the frame must take BGRA as it is
    // The order matters: pixels, then the frame's commit, then the encoder's, which completes the
    // file in the stream.
    if (FAILED(frame->WritePixels(height, width * 4, UINT(pixels.size()), pixels.data())) ||
        FAILED(frame->Commit()) || FAILED(encoder->Commit()))
        return {};
    ULARGE_INTEGER end{};
    // The end position gives the exact PNG length; the memory block behind the stream may be
    // larger.
    if (FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_END, &end)) || end.QuadPart == 0 ||
        end.QuadPart > cf::kPngMaxThroughIend)
        return {};
    HGLOBAL memory = nullptr;
    if (FAILED(GetHGlobalFromStream(stream.p, &memory)) || !memory)
        return {};
    const void* bytes = GlobalLock(memory);
    if (!bytes)
        return {};
    // Copied out while `stream` is alive, since its release takes the memory with it.
    Bytes out(static_cast<const std::uint8_t*>(bytes),
              static_cast<const std::uint8_t*>(bytes) + end.QuadPart);
    GlobalUnlock(memory);
    return out;
}

}  // namespace zorv::runner::windows_clipboard
