#include "pack/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace konvero {

namespace {

template <class T>
std::unique_ptr<T> CopyOf(const std::unique_ptr<T>& p) {
  return std::make_unique<T>(p->copy());
}

std::string FormatFloat(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

template <class Int>
bool ParseInt(std::string_view s, Int& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseBool(std::string_view s, bool& out) {
  std::string u = UpperName(s);
  if (u == "TRUE" || u == "1" || u == "YES") return out = true, true;
  if (u == "FALSE" || u == "0" || u == "NO" || u.empty()) return out = false, true;
  return false;
}

}  // namespace

const char* ValueKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Boolean: return "Boolean";
    case ValueKind::Integer: return "integer";
    case ValueKind::LargeInt: return "large integer";
    case ValueKind::Float: return "float";
    case ValueKind::DateTime: return "date-time";
    case ValueKind::String: return "string";
    case ValueKind::WideString: return "wide string";
    case ValueKind::Text: return "text";
    case ValueKind::ByteStream: return "byte stream";
    case ValueKind::Exception: return "exception";
    case ValueKind::Record: return "record";
    case ValueKind::Array: return "array";
    case ValueKind::DataSet: return "data set";
    case ValueKind::Function: return "function call";
  }
  return "unknown";
}

// ---------------------------------------------------------------- TRtcValue

TRtcValue::~TRtcValue() = default;

TRtcValue TRtcValue::Boolean(bool v) { return Make<ValueKind::Boolean>(v); }
TRtcValue TRtcValue::Integer(int32_t v) { return Make<ValueKind::Integer>(v); }
TRtcValue TRtcValue::LargeInt(int64_t v) { return Make<ValueKind::LargeInt>(v); }
TRtcValue TRtcValue::Float(double v) { return Make<ValueKind::Float>(v); }
TRtcValue TRtcValue::DateTime(int64_t ms) { return Make<ValueKind::DateTime>(ms); }
TRtcValue TRtcValue::String(std::string b) { return Make<ValueKind::String>(std::move(b)); }
TRtcValue TRtcValue::WideString(std::u16string u) { return Make<ValueKind::WideString>(std::move(u)); }
TRtcValue TRtcValue::Text(std::string t) { return Make<ValueKind::Text>(std::move(t)); }
TRtcValue TRtcValue::ByteStream(std::string b) { return Make<ValueKind::ByteStream>(std::move(b)); }
TRtcValue TRtcValue::Exception(std::string m) { return Make<ValueKind::Exception>(std::move(m)); }
TRtcValue TRtcValue::FromRecord(TRtcRecord r) {
  return Make<ValueKind::Record>(std::make_unique<TRtcRecord>(std::move(r)));
}
TRtcValue TRtcValue::FromArray(TRtcArray a) {
  return Make<ValueKind::Array>(std::make_unique<TRtcArray>(std::move(a)));
}
TRtcValue TRtcValue::FromDataSet(TRtcDataSet d) {
  return Make<ValueKind::DataSet>(std::make_unique<TRtcDataSet>(std::move(d)));
}
TRtcValue TRtcValue::FromFunction(TRtcFunctionInfo f) {
  return Make<ValueKind::Function>(std::make_unique<TRtcFunctionInfo>(std::move(f)));
}
TRtcValue TRtcValue::Shared(std::shared_ptr<const TRtcValue> value) {
  if (!value) return {};
  if (value->isShared()) return value->copy();  // refer to the final value directly
  TRtcValue v;
  v.data_.emplace<kSharedIndex>(std::move(value));
  return v;
}

void TRtcValue::wrongKind(const char* wanted) const {
  throw ValueError(std::string("Value of kind ") + ValueKindName(kind()) + " can not be read as " + wanted);
}

#define KV_GET(K) std::get<static_cast<size_t>(ValueKind::K)>(data_)

bool TRtcValue::asBoolean() const {
  if (isShared()) return sharedTarget().asBoolean();
  switch (kind()) {
    case ValueKind::Null: return false;
    case ValueKind::Boolean: return KV_GET(Boolean);
    case ValueKind::Integer: return KV_GET(Integer) != 0;
    case ValueKind::LargeInt: return KV_GET(LargeInt) != 0;
    case ValueKind::Float: return KV_GET(Float) != 0;
    case ValueKind::String:
    case ValueKind::Text:
    case ValueKind::WideString: {
      std::string t = asText();
      bool b;
      if (ParseBool(t, b)) return b;
      int64_t n;
      if (ParseInt(t, n)) return n != 0;
      break;
    }
    default: break;
  }
  wrongKind("Boolean");
}

int64_t TRtcValue::asLargeInt() const {
  if (isShared()) return sharedTarget().asLargeInt();
  switch (kind()) {
    case ValueKind::Null: return 0;
    case ValueKind::Boolean: return KV_GET(Boolean) ? 1 : 0;
    case ValueKind::Integer: return KV_GET(Integer);
    case ValueKind::LargeInt: return KV_GET(LargeInt);
    case ValueKind::DateTime: return KV_GET(DateTime);
    case ValueKind::Float: {
      double d = std::trunc(KV_GET(Float));
      if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
      break;
    }
    case ValueKind::String:
    case ValueKind::Text:
    case ValueKind::WideString: {
      int64_t v;
      std::string t = asText();
      if (t.empty()) return 0;
      if (ParseInt(t, v)) return v;
      break;
    }
    default: break;
  }
  wrongKind("integer");
}

int32_t TRtcValue::asInteger() const {
  int64_t v = asLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw ValueError("Value " + std::to_string(v) + " is out of the 32-bit integer range");
  return static_cast<int32_t>(v);
}

double TRtcValue::asFloat() const {
  if (isShared()) return sharedTarget().asFloat();
  switch (kind()) {
    case ValueKind::Float: return KV_GET(Float);
    case ValueKind::String:
    case ValueKind::Text:
    case ValueKind::WideString: {
      std::string t = asText();
      if (t.empty()) return 0;
      double d;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (ec == std::errc() && end == t.data() + t.size()) return d;
      wrongKind("float");
    }
    default: return static_cast<double>(asLargeInt());
  }
}

int64_t TRtcValue::asDateTime() const {
  if (isShared()) return sharedTarget().asDateTime();
  if (kind() == ValueKind::DateTime) return KV_GET(DateTime);
  return asLargeInt();
}

std::string TRtcValue::asText() const {
  if (isShared()) return sharedTarget().asText();
  switch (kind()) {
    case ValueKind::Null: return {};
    case ValueKind::Boolean: return KV_GET(Boolean) ? "True" : "False";
    case ValueKind::Integer: return std::to_string(KV_GET(Integer));
    case ValueKind::LargeInt: return std::to_string(KV_GET(LargeInt));
    case ValueKind::DateTime: return std::to_string(KV_GET(DateTime));
    case ValueKind::Float: return FormatFloat(KV_GET(Float));
    case ValueKind::String: return KV_GET(String);
    case ValueKind::WideString: return Utf16ToUtf8(KV_GET(WideString));
    case ValueKind::Text: return KV_GET(Text);
    case ValueKind::ByteStream: return KV_GET(ByteStream);
    case ValueKind::Exception: return KV_GET(Exception);
    default: wrongKind("text");
  }
}

std::string TRtcValue::asString() const { return asText(); }

std::u16string TRtcValue::asWideString() const {
  if (isShared()) return sharedTarget().asWideString();
  if (kind() == ValueKind::WideString) return KV_GET(WideString);
  return Utf8ToUtf16(asText());
}

const std::string& TRtcValue::asException() const {
  if (isShared()) return sharedTarget().asException();
  if (kind() != ValueKind::Exception) wrongKind("exception");
  return KV_GET(Exception);
}

const std::string& TRtcValue::bytes() const {
  if (isShared()) return sharedTarget().bytes();
  return const_cast<TRtcValue*>(this)->bytes();
}

std::string& TRtcValue::bytes() {
  if (isShared()) throw ValueError("A shared value can not be changed");
  switch (kind()) {
    case ValueKind::String: return KV_GET(String);
    case ValueKind::Text: return KV_GET(Text);
    case ValueKind::ByteStream: return KV_GET(ByteStream);
    case ValueKind::Exception: return KV_GET(Exception);
    default: wrongKind("bytes");
  }
}

const std::u16string& TRtcValue::wideChars() const {
  if (isShared()) return sharedTarget().wideChars();
  if (kind() != ValueKind::WideString) wrongKind("wide string");
  return KV_GET(WideString);
}

TRtcRecord& TRtcValue::asRecord() {
  if (isShared()) throw ValueError("A shared value can not be changed");
  // A function call is a record of parameters as well.
  if (kind() == ValueKind::Function) return *KV_GET(Function);
  if (kind() != ValueKind::Record) wrongKind("record");
  return *KV_GET(Record);
}
const TRtcRecord& TRtcValue::asRecord() const {
  if (isShared()) return sharedTarget().asRecord();
  return const_cast<TRtcValue*>(this)->asRecord();
}

TRtcArray& TRtcValue::asArray() {
  if (isShared()) throw ValueError("A shared value can not be changed");
  if (kind() != ValueKind::Array) wrongKind("array");
  return *KV_GET(Array);
}
const TRtcArray& TRtcValue::asArray() const {
  if (isShared()) return sharedTarget().asArray();
  return const_cast<TRtcValue*>(this)->asArray();
}

TRtcDataSet& TRtcValue::asDataSet() {
  if (isShared()) throw ValueError("A shared value can not be changed");
  if (kind() != ValueKind::DataSet) wrongKind("data set");
  return *KV_GET(DataSet);
}
const TRtcDataSet& TRtcValue::asDataSet() const {
  if (isShared()) return sharedTarget().asDataSet();
  return const_cast<TRtcValue*>(this)->asDataSet();
}

TRtcFunctionInfo& TRtcValue::asFunction() {
  if (isShared()) throw ValueError("A shared value can not be changed");
  if (kind() != ValueKind::Function) wrongKind("function call");
  return *KV_GET(Function);
}
const TRtcFunctionInfo& TRtcValue::asFunction() const {
  if (isShared()) return sharedTarget().asFunction();
  return const_cast<TRtcValue*>(this)->asFunction();
}

TRtcRecord& TRtcValue::newRecord() {
  return *data_.emplace<static_cast<size_t>(ValueKind::Record)>(std::make_unique<TRtcRecord>());
}
TRtcArray& TRtcValue::newArray() {
  return *data_.emplace<static_cast<size_t>(ValueKind::Array)>(std::make_unique<TRtcArray>());
}
TRtcDataSet& TRtcValue::newDataSet() {
  return *data_.emplace<static_cast<size_t>(ValueKind::DataSet)>(std::make_unique<TRtcDataSet>());
}
TRtcFunctionInfo& TRtcValue::newFunction(std::string functionName) {
  return *data_.emplace<static_cast<size_t>(ValueKind::Function)>(
      std::make_unique<TRtcFunctionInfo>(std::move(functionName)));
}

TRtcValue TRtcValue::copy() const {
  if (isShared()) return Shared(std::get<kSharedIndex>(data_));  // immutable: another reference will do
  switch (kind()) {
    case ValueKind::Null: return {};
    case ValueKind::Boolean: return Boolean(KV_GET(Boolean));
    case ValueKind::Integer: return Integer(KV_GET(Integer));
    case ValueKind::LargeInt: return LargeInt(KV_GET(LargeInt));
    case ValueKind::Float: return Float(KV_GET(Float));
    case ValueKind::DateTime: return DateTime(KV_GET(DateTime));
    case ValueKind::String: return String(KV_GET(String));
    case ValueKind::WideString: return WideString(KV_GET(WideString));
    case ValueKind::Text: return Text(KV_GET(Text));
    case ValueKind::ByteStream: return ByteStream(KV_GET(ByteStream));
    case ValueKind::Exception: return Exception(KV_GET(Exception));
    case ValueKind::Record: return Make<ValueKind::Record>(CopyOf(KV_GET(Record)));
    case ValueKind::Array: return Make<ValueKind::Array>(CopyOf(KV_GET(Array)));
    case ValueKind::DataSet: return Make<ValueKind::DataSet>(CopyOf(KV_GET(DataSet)));
    case ValueKind::Function: return Make<ValueKind::Function>(CopyOf(KV_GET(Function)));
  }
  return {};
}

bool TRtcValue::equals(const TRtcValue& o) const {
  if (isShared()) return sharedTarget().equals(o);
  if (o.isShared()) return equals(o.sharedTarget());
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Record: return KV_GET(Record)->equals(*std::get<size_t(ValueKind::Record)>(o.data_));
    case ValueKind::Array: return KV_GET(Array)->equals(*std::get<size_t(ValueKind::Array)>(o.data_));
    case ValueKind::DataSet: return KV_GET(DataSet)->equals(*std::get<size_t(ValueKind::DataSet)>(o.data_));
    case ValueKind::Function:
      return KV_GET(Function)->equals(*std::get<size_t(ValueKind::Function)>(o.data_));
    case ValueKind::Float: {
      // Bitwise, so that NaN equals itself after a round trip.
      double a = KV_GET(Float), b = std::get<size_t(ValueKind::Float)>(o.data_);
      return std::memcmp(&a, &b, sizeof a) == 0;
    }
    default: return data_ == o.data_;
  }
}

#undef KV_GET

// ---------------------------------------------------------------- names

std::string UpperName(std::string_view name) {
  std::string u(name);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// ---------------------------------------------------------------- TRtcRecord

void TRtcRecord::indexField(size_t i) const { index_.emplace(UpperName(fields_[i].name), i); }

ptrdiff_t TRtcRecord::indexOf(std::string_view name) const {
  if (fields_.size() < kIndexedFrom) {
    for (size_t i = 0; i < fields_.size(); ++i)
      if (SameName(fields_[i].name, name)) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  if (index_.size() != fields_.size()) {
    index_.clear();
    index_.reserve(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) indexField(i);
  }
  auto it = index_.find(UpperName(name));
  return it == index_.end() ? -1 : static_cast<ptrdiff_t>(it->second);
}

const TRtcValue* TRtcRecord::find(std::string_view name) const {
  ptrdiff_t i = indexOf(name);
  return i < 0 ? nullptr : &fields_[static_cast<size_t>(i)].value;
}

TRtcValue* TRtcRecord::find(std::string_view name) {
  ptrdiff_t i = indexOf(name);
  return i < 0 ? nullptr : &fields_[static_cast<size_t>(i)].value;
}

const TRtcValue& TRtcRecord::operator[](std::string_view name) const {
  static const TRtcValue kNull;
  const TRtcValue* v = find(name);
  return v ? *v : kNull;
}

TRtcValue& TRtcRecord::field(std::string_view name) {
  if (TRtcValue* v = find(name)) return *v;
  fields_.push_back(Field{std::string(name), TRtcValue{}});
  if (!index_.empty()) indexField(fields_.size() - 1);
  return fields_.back().value;
}

TRtcValue& TRtcRecord::set(std::string_view name, TRtcValue value) {
  TRtcValue& f = field(name);
  f = std::move(value);
  return f;
}

bool TRtcRecord::add(std::string_view name, TRtcValue value) {
  if (indexOf(name) >= 0) return false;
  fields_.push_back(Field{std::string(name), std::move(value)});
  if (!index_.empty()) indexField(fields_.size() - 1);
  return true;
}

TRtcValue TRtcRecord::extract(std::string_view name) {
  ptrdiff_t i = indexOf(name);
  if (i < 0) return {};
  TRtcValue v = std::move(fields_[static_cast<size_t>(i)].value);
  fields_.erase(fields_.begin() + i);
  index_.clear();  // positions moved; rebuilt on the next indexed lookup
  return v;
}

bool TRtcRecord::remove(std::string_view name) {
  ptrdiff_t i = indexOf(name);
  if (i < 0) return false;
  fields_.erase(fields_.begin() + i);
  index_.clear();
  return true;
}

void TRtcRecord::clear() {
  fields_.clear();
  index_.clear();
}

void TRtcRecord::copyFieldsFrom(const TRtcRecord& other) {
  fields_.reserve(other.fields_.size());
  for (const Field& f : other.fields_) fields_.push_back(Field{f.name, f.value.copy()});
}

TRtcRecord TRtcRecord::copy() const {
  TRtcRecord r;
  r.copyFieldsFrom(*this);
  return r;
}

bool TRtcRecord::equals(const TRtcRecord& other) const {
  if (fields_.size() != other.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!SameName(fields_[i].name, other.fields_[i].name)) return false;
    if (!fields_[i].value.equals(other.fields_[i].value)) return false;
  }
  return true;
}

TRtcFunctionInfo TRtcFunctionInfo::copy() const {
  TRtcFunctionInfo f(functionName_);
  f.copyFieldsFrom(*this);
  return f;
}

bool TRtcFunctionInfo::equals(const TRtcFunctionInfo& other) const {
  return SameName(functionName_, other.functionName_) && TRtcRecord::equals(other);
}

// ---------------------------------------------------------------- TRtcArray

const TRtcValue& TRtcArray::operator[](size_t i) const {
  static const TRtcValue kNull;
  return i < items_.size() ? items_[i] : kNull;
}

TRtcValue& TRtcArray::at(size_t i) {
  if (i >= items_.size()) items_.resize(i + 1);
  return items_[i];
}

TRtcValue& TRtcArray::append(TRtcValue v) { return items_.emplace_back(std::move(v)); }

TRtcValue TRtcArray::extract(size_t i) {
  if (i >= items_.size()) return {};
  return std::move(items_[i]);
}

TRtcArray TRtcArray::copy() const {
  TRtcArray a;
  a.items_.reserve(items_.size());
  for (const TRtcValue& v : items_) a.items_.push_back(v.copy());
  return a;
}

bool TRtcArray::equals(const TRtcArray& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i].equals(other.items_[i])) return false;
  return true;
}

// ---------------------------------------------------------------- TRtcDataSet

TRtcRecord& TRtcDataSet::Append() {
  rows_.emplace_back();
  row_ = rows_.size() - 1;
  return rows_.back();
}

TRtcRecord& TRtcDataSet::current() {
  if (row_ >= rows_.size()) throw ValueError("Data set has no current row");
  return rows_[row_];
}
const TRtcRecord& TRtcDataSet::current() const { return const_cast<TRtcDataSet*>(this)->current(); }

TRtcDataSet TRtcDataSet::copy() const {
  TRtcDataSet d;
  d.rows_.reserve(rows_.size());
  for (const TRtcRecord& r : rows_) d.rows_.push_back(r.copy());
  d.row_ = row_;
  return d;
}

bool TRtcDataSet::equals(const TRtcDataSet& other) const {
  if (rows_.size() != other.rows_.size()) return false;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (!rows_[i].equals(other.rows_[i])) return false;
  return true;
}

// ---------------------------------------------------------------- UTF conversions

bool IsValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  // Invalid sequences become U+FFFD, one per offending byte.
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { out.push_back(c); ++i; continue; }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n || !IsValidUtf8(s.substr(i, len))) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  // Unpaired surrogates become U+FFFD.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace konvero
