// The focus probe's element reads over UI Automation: the focused element read twice with one
// cached request of nine properties, its kind, its visible bounds on the approved display, its
// runtime id as the target, and its selected text only for the requested target.
//
// mingw-w64 ships no UI Automation client interfaces that compile as C++, so the few methods
// used are declared here by their vtable slots; the slots in between are placeholders that are
// never called.
#include <dwmapi.h>
#include <objbase.h>
#include <oleauto.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "common/utf16.h"
#include "runner/windows/com_ptr.h"
#include "runner/windows/windows_session_desktop.h"

namespace zorv::runner {

namespace {

using PropertyId = int;

#define ZORV_UIA_SLOT(n) virtual HRESULT STDMETHODCALLTYPE unused##n() = 0;

struct UiaCacheRequest : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AddProperty(PropertyId property) = 0;
};

struct UiaTextRange : IUnknown {
    ZORV_UIA_SLOT(0) ZORV_UIA_SLOT(1) ZORV_UIA_SLOT(2) ZORV_UIA_SLOT(3) ZORV_UIA_SLOT(4)
    ZORV_UIA_SLOT(5)
    virtual HRESULT STDMETHODCALLTYPE GetAttributeValue(int attribute, VARIANT* value) = 0;
    ZORV_UIA_SLOT(7) ZORV_UIA_SLOT(8)
    virtual HRESULT STDMETHODCALLTYPE GetText(int maxLength, BSTR* text) = 0;
};

struct UiaTextRangeArray : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetElement(int index, UiaTextRange** range) = 0;
};

struct UiaTextPattern : IUnknown {
    ZORV_UIA_SLOT(0) ZORV_UIA_SLOT(1)
    virtual HRESULT STDMETHODCALLTYPE GetSelection(UiaTextRangeArray** ranges) = 0;
    ZORV_UIA_SLOT(3)
    virtual HRESULT STDMETHODCALLTYPE get_DocumentRange(UiaTextRange** range) = 0;
};

struct UiaElement : IUnknown {
    ZORV_UIA_SLOT(0)
    virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** id) = 0;
    ZORV_UIA_SLOT(2) ZORV_UIA_SLOT(3) ZORV_UIA_SLOT(4) ZORV_UIA_SLOT(5) ZORV_UIA_SLOT(6)
    ZORV_UIA_SLOT(7) ZORV_UIA_SLOT(8)
    virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(PropertyId property,
                                                             VARIANT* value) = 0;
    ZORV_UIA_SLOT(10)
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int pattern, REFIID iid,
                                                          void** object) = 0;
};

// IUIAutomation: 55 methods, of which slot 9 (GetFocusedElementBuildCache) and slot 17
// (CreateCacheRequest) are used; IUIAutomation2 adds its six after them.
struct UiaAutomation : IUnknown {
    ZORV_UIA_SLOT(0) ZORV_UIA_SLOT(1) ZORV_UIA_SLOT(2) ZORV_UIA_SLOT(3) ZORV_UIA_SLOT(4)
    ZORV_UIA_SLOT(5) ZORV_UIA_SLOT(6) ZORV_UIA_SLOT(7) ZORV_UIA_SLOT(8)
    virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache(UiaCacheRequest* cache,
                                                                  UiaElement** element) = 0;
    ZORV_UIA_SLOT(10) ZORV_UIA_SLOT(11) ZORV_UIA_SLOT(12) ZORV_UIA_SLOT(13) ZORV_UIA_SLOT(14)
    ZORV_UIA_SLOT(15) ZORV_UIA_SLOT(16)
    virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest(UiaCacheRequest** cache) = 0;
    ZORV_UIA_SLOT(18) ZORV_UIA_SLOT(19) ZORV_UIA_SLOT(20) ZORV_UIA_SLOT(21) ZORV_UIA_SLOT(22)
    ZORV_UIA_SLOT(23) ZORV_UIA_SLOT(24) ZORV_UIA_SLOT(25) ZORV_UIA_SLOT(26) ZORV_UIA_SLOT(27)
    ZORV_UIA_SLOT(28) ZORV_UIA_SLOT(29) ZORV_UIA_SLOT(30) ZORV_UIA_SLOT(31) ZORV_UIA_SLOT(32)
    ZORV_UIA_SLOT(33) ZORV_UIA_SLOT(34) ZORV_UIA_SLOT(35) ZORV_UIA_SLOT(36) ZORV_UIA_SLOT(37)
    ZORV_UIA_SLOT(38) ZORV_UIA_SLOT(39) ZORV_UIA_SLOT(40) ZORV_UIA_SLOT(41) ZORV_UIA_SLOT(42)
    ZORV_UIA_SLOT(43) ZORV_UIA_SLOT(44) ZORV_UIA_SLOT(45) ZORV_UIA_SLOT(46) ZORV_UIA_SLOT(47)
    ZORV_UIA_SLOT(48) ZORV_UIA_SLOT(49) ZORV_UIA_SLOT(50) ZORV_UIA_SLOT(51) ZORV_UIA_SLOT(52)
    ZORV_UIA_SLOT(53) ZORV_UIA_SLOT(54)
};

struct UiaAutomation2 : UiaAutomation {
    virtual HRESULT STDMETHODCALLTYPE get_AutoSetFocus(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AutoSetFocus(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionTimeout(DWORD* ms) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ConnectionTimeout(DWORD ms) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TransactionTimeout(DWORD* ms) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TransactionTimeout(DWORD ms) = 0;
};

#undef ZORV_UIA_SLOT

const CLSID kCuiAutomation8 = {0xe22ad333, 0xb25f, 0x460c, {0x83, 0xd0, 0x05, 0x81, 0x10, 0x73, 0x95, 0xc9}};
const IID kIuiAutomation2 = {0x34723aff, 0x0c9d, 0x49d0, {0x98, 0x96, 0x7a, 0xb5, 0x2d, 0xf8, 0xcd, 0x8a}};
const IID kIuiTextPattern = {0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};

constexpr PropertyId kRuntimeId = 30000, kBoundingRectangle = 30001, kProcessId = 30002,
                     kControlType = 30003, kHasKeyboardFocus = 30008, kIsEnabled = 30010,
                     kIsPassword = 30019, kIsOffscreen = 30022, kValueIsReadOnly = 30046;
// The nine cached properties, in this order.
constexpr PropertyId kCached[] = {kRuntimeId,  kProcessId,   kBoundingRectangle,
                                  kControlType, kIsPassword, kIsEnabled,
                                  kValueIsReadOnly, kIsOffscreen, kHasKeyboardFocus};
constexpr int kTextPatternId = 10014;
constexpr int kIsReadOnlyAttribute = 40015;
constexpr int kComboBox = 50003, kEdit = 50004, kDocument = 50030;
constexpr DWORD kTimeoutMs = 250;
constexpr int kMaxSelection = 16000;

struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// A boolean property counts as reported only when its value is a boolean variant.
std::optional<bool> cachedBool(UiaElement* element, PropertyId property) {
    Variant value;
    if (FAILED(element->GetCachedPropertyValue(property, &value.v)) || value.v.vt != VT_BOOL)
        return std::nullopt;
    return value.v.boolVal != VARIANT_FALSE;
}

std::optional<int> cachedInt(UiaElement* element, PropertyId property) {
    Variant value;
    if (FAILED(element->GetCachedPropertyValue(property, &value.v)) || value.v.vt != VT_I4)
        return std::nullopt;
    return value.v.lVal;
}

// ":part:part..." of a one-dimensional array of 1..64 signed 32-bit parts; else empty.
std::string runtimeText(SAFEARRAY* parts) {
    VARTYPE type = VT_EMPTY;
    LONG low = 0, high = -1;
    if (!parts || SafeArrayGetDim(parts) != 1 || FAILED(SafeArrayGetVartype(parts, &type)) ||
        type != VT_I4 || FAILED(SafeArrayGetLBound(parts, 1, &low)) ||
        FAILED(SafeArrayGetUBound(parts, 1, &high)))
        return {};
    const LONG count = high - low + 1;
    if (count < 1 || count > 64)
        return {};
    std::string text;
    for (LONG i = low; i <= high; ++i) {
        LONG part = 0;
        if (FAILED(SafeArrayGetElement(parts, &i, &part)))
            return {};
        text += ":" + std::to_string(part);
    }
    return text;
}

std::string runtimeIdOf(UiaElement* element) {
    Variant cached;
    if (SUCCEEDED(element->GetCachedPropertyValue(kRuntimeId, &cached.v)) &&
        cached.v.vt == (VT_ARRAY | VT_I4))
        return runtimeText(cached.v.parray);
    SAFEARRAY* own = nullptr;
    if (FAILED(element->GetRuntimeId(&own)) || !own)
        return {};
    std::string text = runtimeText(own);
    SafeArrayDestroy(own);
    return text;
}

// The cached bounding rectangle (left, top, width, height in doubles).
std::optional<DesktopRect> cachedBounds(UiaElement* element) {
    Variant value;
    if (FAILED(element->GetCachedPropertyValue(kBoundingRectangle, &value.v)) ||
        value.v.vt != (VT_ARRAY | VT_R8) || SafeArrayGetDim(value.v.parray) != 1)
        return std::nullopt;
    LONG low = 0, high = -1;
    SafeArrayGetLBound(value.v.parray, 1, &low);
    SafeArrayGetUBound(value.v.parray, 1, &high);
    if (high - low + 1 != 4)
        return std::nullopt;
    double r[4] = {};
    for (LONG i = 0; i < 4; ++i) {
        LONG at = low + i;
        if (FAILED(SafeArrayGetElement(value.v.parray, &at, &r[i])) || !std::isfinite(r[i]) ||
            std::fabs(r[i]) > 1e9)
            return std::nullopt;
    }
    const auto left = std::int32_t(std::lround(r[0]));
    const auto top = std::int32_t(std::lround(r[1]));
    return DesktopRect{left, top, std::int32_t(std::lround(r[0] + r[2])),
                       std::int32_t(std::lround(r[1] + r[3]))};
}

// The live text pattern of the element, when it has one.
bool textPatternOf(UiaElement* element, ComPtr<UiaTextPattern>& pattern) {
    void* object = nullptr;
    const HRESULT got = element->GetCurrentPatternAs(kTextPatternId, kIuiTextPattern, &object);
    pattern.p = static_cast<UiaTextPattern*>(object);
    return SUCCEEDED(got) && pattern;
}

// The document range's read-only attribute, when it is a boolean.
std::optional<bool> documentReadOnly(UiaElement* element) {
    ComPtr<UiaTextPattern> pattern;
    ComPtr<UiaTextRange> range;
    Variant value;
    if (!textPatternOf(element, pattern) || FAILED(pattern->get_DocumentRange(range.out())) ||
        !range || FAILED(range->GetAttributeValue(kIsReadOnlyAttribute, &value.v)) ||
        value.v.vt != VT_BOOL)
        return std::nullopt;
    return value.v.boolVal != VARIANT_FALSE;
}

// Exactly one selected range of 1..16000 units without NUL; a longer one is dropped, not cut.
std::string selectedText(UiaElement* element) {
    ComPtr<UiaTextPattern> pattern;
    ComPtr<UiaTextRangeArray> ranges;
    ComPtr<UiaTextRange> range;
    int count = 0;
    BSTR text = nullptr;
    if (!textPatternOf(element, pattern) || FAILED(pattern->GetSelection(ranges.out())) ||
        !ranges || FAILED(ranges->get_Length(&count)) || count != 1 ||
        FAILED(ranges->GetElement(0, range.out())) || !range ||
        FAILED(range->GetText(kMaxSelection + 1, &text)) || !text)
        return {};
    const UINT units = SysStringLen(text);
    std::u16string wide(reinterpret_cast<const char16_t*>(text), units);
    SysFreeString(text);
    if (units == 0 || units > UINT(kMaxSelection) || wide.find(u'\0') != std::u16string::npos)
        return {};
    return utf16::toUtf8(wide).value_or(std::string());
}

// One read of the focused element with the cached properties.
struct Read {
    std::string runtime;
    int processId = 0;
    int controlType = 0;
    std::optional<bool> hasFocus, offscreen, password, enabled, valueReadOnly;
    DesktopRect rect;
    ComPtr<UiaElement> element;
};

bool readFocused(UiaAutomation* automation, UiaCacheRequest* cache, Read& read) {
    UiaElement* focused = nullptr;
    const HRESULT got = automation->GetFocusedElementBuildCache(cache, &focused);
    read.element.p = focused;
    if (FAILED(got) || !read.element)
        return false;
    UiaElement* element = read.element.p;
    const auto pid = cachedInt(element, kProcessId);
    const auto type = cachedInt(element, kControlType);
    const auto rect = cachedBounds(element);
    if (!pid || !type || !rect)
        return false;
    read.processId = *pid;
    read.controlType = *type;
    read.rect = *rect;
    read.hasFocus = cachedBool(element, kHasKeyboardFocus);
    read.offscreen = cachedBool(element, kIsOffscreen);
    read.password = cachedBool(element, kIsPassword);
    read.enabled = cachedBool(element, kIsEnabled);
    read.valueReadOnly = cachedBool(element, kValueIsReadOnly);
    read.runtime = runtimeIdOf(element);
    return !read.runtime.empty();
}

// The kind table: "unknown" where a property that decides is not reported.
std::string kindOf(const Read& read, UiaElement* element, bool* readOnly) {
    *readOnly = false;
    if (!read.password)
        return "unknown";
    if (*read.password)
        return "protected";
    if (!read.enabled)
        return "unknown";
    if (!*read.enabled)
        return "other";
    if (read.controlType != kComboBox && read.controlType != kEdit &&
        read.controlType != kDocument)
        return "other";
    std::optional<bool> writable;
    if (read.valueReadOnly)
        writable = !*read.valueReadOnly;
    else if (read.controlType == kEdit || read.controlType == kDocument)
        if (const auto locked = documentReadOnly(element))
            writable = !*locked;
    if (!writable)
        return "unknown";
    if (!*writable) {
        *readOnly = true;
        return "other";
    }
    return "editable";
}

DesktopRect frameOf(HWND window) {
    RECT frame{};
    if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame)))
        return {};
    return {frame.left, frame.top, frame.right, frame.bottom};
}

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Everything after the COM join: any failed step gives the empty record.
FocusInfo probe(const DesktopRect& display, const std::string& requested) {
    const FocusInfo none;
    if (!WindowsSessionDesktop::attendedDesktopAvailable())
        return none;
    const HWND foreground = GetForegroundWindow();
    DWORD pid = 0;
    const DWORD thread = foreground ? GetWindowThreadProcessId(foreground, &pid) : 0;
    const RECT displayRect{display.left, display.top, display.right, display.bottom};
    const HMONITOR monitor = MonitorFromRect(&displayRect, MONITOR_DEFAULTTONULL);
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (!monitor || !thread || !GetGUIThreadInfo(thread, &gui) || !gui.hwndFocus ||
        MonitorFromWindow(foreground, MONITOR_DEFAULTTONULL) != monitor)
        return none;
    FocusInfo info;
    info.foreground = reinterpret_cast<std::int64_t>(foreground);
    info.focus = reinterpret_cast<std::int64_t>(gui.hwndFocus);
    info.processId = pid;
    if (!WindowsSessionDesktop::focusStillValidNow(info, false))
        return none;

    ComPtr<UiaAutomation2> automation;
    ComPtr<UiaCacheRequest> cache;
    if (FAILED(CoCreateInstance(kCuiAutomation8, nullptr, CLSCTX_INPROC_SERVER, kIuiAutomation2,
                                reinterpret_cast<void**>(automation.out()))) ||
        !automation || FAILED(automation->put_ConnectionTimeout(kTimeoutMs)) ||
        FAILED(automation->put_TransactionTimeout(kTimeoutMs)) ||
        FAILED(automation->CreateCacheRequest(cache.out())) || !cache)
        return none;
    for (const PropertyId property : kCached)
        if (FAILED(cache->AddProperty(property)))
            return none;

    Read first;
    if (!readFocused(automation.p, cache.p, first) || first.processId <= 0 ||
        DWORD(first.processId) != pid || first.hasFocus != std::optional<bool>(true) ||
        first.offscreen == std::optional<bool>(true))
        return none;
    const DesktopRect frame = frameOf(foreground);
    const auto bounds = visibleBounds(first.rect, frame, display);
    if (!bounds)
        return none;
    info.bounds = *bounds;
    info.element = first.runtime;
    info.target = std::to_string(pid) + ":" + std::to_string(info.foreground) + ":" +
                  std::to_string(info.focus) + first.runtime;
    // The selection only of the very target asked for, and never of a password field.
    if (requested == info.target && first.password == std::optional<bool>(false) &&
        first.enabled == std::optional<bool>(true))
        info.text = selectedText(first.element.p);
    info.kind = kindOf(first, first.element.p, &info.readOnly);

    Read second;
    if (!readFocused(automation.p, cache.p, second) || second.runtime != first.runtime ||
        second.hasFocus != std::optional<bool>(true) || second.password != first.password ||
        second.enabled != first.enabled || second.valueReadOnly != first.valueReadOnly ||
        !(second.rect == first.rect))
        return none;
    const auto again = visibleBounds(second.rect, frame, display);
    if (!again || !(*again == *bounds))
        return none;
    if (!WindowsSessionDesktop::focusStillValidNow(info, false))
        return none;
    info.probeTimeNs = monotonicNs();
    return info;
}

}  // namespace

FocusInfo WindowsSessionDesktop::probeWithUiAutomation(const Rect& display,
                                                       const std::string& requested) {
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(joined))
        return {};
    FocusInfo info = probe(display, requested);
    CoUninitialize();
    return info;
}

}  // namespace zorv::runner
