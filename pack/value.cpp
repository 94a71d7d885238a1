/*
 * Implements a value that holds one of several kinds in a variant and converts between them when
 * read, the containers built from such values, and the UTF-8 and UTF-16 conversions they need. A
 * value either owns its content or refers to an immutable shared value: const readers follow that
 * reference, while the mutable accessors refuse it. Conversions that have no sensible result raise
 * ValueError through WrongKind. Copy and Equals recurse from value to container and back, so their
 * depth follows the nesting of the data. Records find fields by name without regard to ASCII case,
 * through an index that is built only when a lookup needs it.
 */
#include "pack/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace konvero::pack {

namespace {

// Clones the container behind an owning pointer, so that the copy and the original share no owned
// storage. The pointer is dereferenced unchecked and must not be null.
template <class T>
std::unique_ptr<T> CopyOf(const std::unique_ptr<T>& p) {
  return std::make_unique<T>(p->Copy());
}

// Without a precision, to_chars writes the shortest digits that read back as the same double, and
// it ignores the locale: 0.1 gives "0.1".
std::string FormatFloat(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// Accepts a decimal integer with blanks or tabs around it. The whole rest must be digits and the
// number must fit Int, so " +42 " gives 42, while "42x" and an overflowing number return false.
template <class Int>
bool ParseInt(std::string_view s, Int& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // from_chars accepts a minus sign but no plus sign, so the plus has to go first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Matches whole words in any ASCII case, and empty text counts as false. Blanks are not trimmed,
// and out stays unset when the result is false.
bool ParseBool(std::string_view s, bool& out) {
  std::string u = UpperName(s);
  if (u == "TRUE" || u == "1" || u == "YES") return out = true, true;
  if (u == "FALSE" || u == "0" || u == "NO" || u.empty()) return out = false, true;
  return false;
}

}  // namespace

// The names appear in the messages of WrongKind. The switch has no default, so a number outside
// the enumeration falls through to "unknown".
const char* ValueKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBoolean:
      return "Boolean";
    case ValueKind::kInteger:
      return "integer";
    case ValueKind::kLargeInt:
      return "large integer";
    case ValueKind::kFloat:
      return "float";
    case ValueKind::kDateTime:
      return "date-time";
    case ValueKind::kString:
      return "string";
    case ValueKind::kWideString:
      return "wide string";
    case ValueKind::kText:
      return "text";
    case ValueKind::kByteStream:
      return "byte stream";
    case ValueKind::kException:
      return "exception";
    case ValueKind::kRecord:
      return "record";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kDataSet:
      return "data set";
    case ValueKind::kFunction:
      return "function call";
  }
  return "unknown";
}

// ---------------------------------------------------------------- Value

Value::~Value() = default;

// The factories name the kind explicitly because the stored type alone does not tell it: kLargeInt
// and kDateTime both hold an int64_t, and kString, kText, kByteStream and kException each hold a
// std::string.
Value Value::Boolean(bool v) {
  return Make<ValueKind::kBoolean>(v);
}
Value Value::Integer(int32_t v) {
  return Make<ValueKind::kInteger>(v);
}
Value Value::LargeInt(int64_t v) {
  return Make<ValueKind::kLargeInt>(v);
}
Value Value::Float(double v) {
  return Make<ValueKind::kFloat>(v);
}
Value Value::DateTime(int64_t ms) {
  return Make<ValueKind::kDateTime>(ms);
}
Value Value::String(std::string b) {
  return Make<ValueKind::kString>(std::move(b));
}
Value Value::WideString(std::u16string u) {
  return Make<ValueKind::kWideString>(std::move(u));
}
Value Value::Text(std::string t) {
  return Make<ValueKind::kText>(std::move(t));
}
Value Value::ByteStream(std::string b) {
  return Make<ValueKind::kByteStream>(std::move(b));
}
Value Value::Exception(std::string m) {
  return Make<ValueKind::kException>(std::move(m));
}
// Containers live on the heap behind a unique_ptr that the value owns. They are taken by value, so
// a caller that gives up its container moves it in.
Value Value::FromRecord(Record r) {
  return Make<ValueKind::kRecord>(std::make_unique<Record>(std::move(r)));
}
Value Value::FromArray(Array a) {
  return Make<ValueKind::kArray>(std::make_unique<Array>(std::move(a)));
}
Value Value::FromDataSet(DataSet d) {
  return Make<ValueKind::kDataSet>(std::make_unique<DataSet>(std::move(d)));
}
Value Value::FromFunction(FunctionCall f) {
  return Make<ValueKind::kFunction>(std::make_unique<FunctionCall>(std::move(f)));
}
// Wraps a value that several holders may read without copying it. A null pointer gives a null
// value.
Value Value::Shared(std::shared_ptr<const Value> value) {
  if (!value) return {};
  // Copy() of a shared value wraps the same target again, so a reference never points at another
  // reference and readers follow one step at most.
  if (value->IsShared()) return value->Copy();  // refer to the final value directly
  Value v;
  v.data_.emplace<kSharedIndex>(std::move(value));
  return v;
}

// Reports a failed conversion and always throws, which is why callers need no return statement
// after it.
void Value::WrongKind(const char* wanted) const {
  throw ValueError(std::string("Value of kind ") + ValueKindName(Kind()) + " can not be read as " + wanted);
}

// The enumerator's number is used as the variant index, so the alternatives in data_ must stay in
// the order of ValueKind. std::get throws when another alternative is active; a shared value sits
// at kSharedIndex, so IsShared() has to be dealt with before this macro is used.
#define KV_GET(K) std::get<static_cast<size_t>(ValueKind::K)>(data_)

// Numbers are true when they are not zero. Date-times, byte streams, exceptions and containers
// have no Boolean reading and raise ValueError.
bool Value::AsBoolean() const {
  if (IsShared()) return SharedTarget().AsBoolean();
  switch (Kind()) {
    case ValueKind::kNull:
      return false;
    case ValueKind::kBoolean:
      return KV_GET(kBoolean);
    case ValueKind::kInteger:
      return KV_GET(kInteger) != 0;
    case ValueKind::kLargeInt:
      return KV_GET(kLargeInt) != 0;
    case ValueKind::kFloat:
      return KV_GET(kFloat) != 0;
    case ValueKind::kString:
    case ValueKind::kText:
    case ValueKind::kWideString: {
      // Words are tried before numbers: "yes" and "1" match ParseBool, while "2" or " 1 " fails
      // there and becomes true through ParseInt. Text that fits neither raises.
      std::string t = AsText();
      bool b;
      if (ParseBool(t, b)) return b;
      int64_t n;
      if (ParseInt(t, n)) return n != 0;
      break;
    }
    default:
      break;
  }
  WrongKind("Boolean");
}

// The common integer reading, on which AsInteger, AsDateTime and AsFloat fall back for the kinds
// they do not handle themselves. Null reads as 0.
int64_t Value::AsLargeInt() const {
  if (IsShared()) return SharedTarget().AsLargeInt();
  switch (Kind()) {
    case ValueKind::kNull:
      return 0;
    case ValueKind::kBoolean:
      return KV_GET(kBoolean) ? 1 : 0;
    case ValueKind::kInteger:
      return KV_GET(kInteger);
    case ValueKind::kLargeInt:
      return KV_GET(kLargeInt);
    case ValueKind::kDateTime:
      return KV_GET(kDateTime);
    case ValueKind::kFloat: {
      // The fraction is dropped towards zero, so 2.9 gives 2 and -2.9 gives -2. The bound lies
      // just inside the int64_t range, because casting a double beyond that range is undefined;
      // NaN fails both comparisons and so raises as well.
      double d = std::trunc(KV_GET(kFloat));
      if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
      break;
    }
    case ValueKind::kString:
    case ValueKind::kText:
    case ValueKind::kWideString: {
      int64_t v;
      std::string t = AsText();
      // Only text of length zero counts as 0. Text made of blanks reaches ParseInt, is trimmed to
      // nothing there and raises.
      if (t.empty()) return 0;
      if (ParseInt(t, v)) return v;
      break;
    }
    default:
      break;
  }
  WrongKind("integer");
}

// Goes through the 64-bit reading so that the range can be checked before narrowing: 3000000000
// raises instead of wrapping to a negative number.
int32_t Value::AsInteger() const {
  int64_t v = AsLargeInt();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw ValueError("Value " + std::to_string(v) + " is out of the 32-bit integer range");
  return static_cast<int32_t>(v);
}

// Text is parsed as a floating-point number, and the remaining kinds take their integer reading,
// so null gives 0 and true gives 1.
double Value::AsFloat() const {
  if (IsShared()) return SharedTarget().AsFloat();
  switch (Kind()) {
    case ValueKind::kFloat:
      return KV_GET(kFloat);
    case ValueKind::kString:
    case ValueKind::kText:
    case ValueKind::kWideString: {
      std::string t = AsText();
      if (t.empty()) return 0;
      double d;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      // The number must use up the whole text: "1.5" gives 1.5, but "1.5x" raises.
      if (ec == std::errc() && end == t.data() + t.size()) return d;
      WrongKind("float");
    }
    default:
      return static_cast<double>(AsLargeInt());
  }
}

// Other kinds are taken as a plain count in the same unit, so an integer or numeric text needs no
// conversion.
int64_t Value::AsDateTime() const {
  if (IsShared()) return SharedTarget().AsDateTime();
  if (Kind() == ValueKind::kDateTime) return KV_GET(kDateTime);
  return AsLargeInt();
}

// Kinds that hold bytes return them unchanged, with no check that they are valid UTF-8. A
// date-time comes out as its number, and the containers raise.
std::string Value::AsText() const {
  if (IsShared()) return SharedTarget().AsText();
  switch (Kind()) {
    case ValueKind::kNull:
      return {};
    case ValueKind::kBoolean:
      return KV_GET(kBoolean) ? "True" : "False";
    case ValueKind::kInteger:
      return std::to_string(KV_GET(kInteger));
    case ValueKind::kLargeInt:
      return std::to_string(KV_GET(kLargeInt));
    case ValueKind::kDateTime:
      return std::to_string(KV_GET(kDateTime));
    case ValueKind::kFloat:
      return FormatFloat(KV_GET(kFloat));
    case ValueKind::kString:
      return KV_GET(kString);
    case ValueKind::kWideString:
      return Utf16ToUtf8(KV_GET(kWideString));
    case ValueKind::kText:
      return KV_GET(kText);
    case ValueKind::kByteStream:
      return KV_GET(kByteStream);
    case ValueKind::kException:
      return KV_GET(kException);
    default:
      WrongKind("text");
  }
}

// Shares the conversion of AsText, so a wide string comes out as UTF-8 bytes.
std::string Value::AsString() const {
  return AsText();
}

// A wide string is returned unit by unit without passing through UTF-8, which would turn its
// unpaired surrogates into U+FFFD.
std::u16string Value::AsWideString() const {
  if (IsShared()) return SharedTarget().AsWideString();
  if (Kind() == ValueKind::kWideString) return KV_GET(kWideString);
  return Utf8ToUtf16(AsText());
}

// The reference points into this value or its shared target, so it must not outlive the content it
// refers to.
const std::string& Value::AsException() const {
  if (IsShared()) return SharedTarget().AsException();
  if (Kind() != ValueKind::kException) WrongKind("exception");
  return KV_GET(kException);
}

// The shared case must come first, since the mutable overload throws for shared values. The cast
// then only reuses that overload's kind check; nothing is written.
const std::string& Value::Bytes() const {
  if (IsShared()) return SharedTarget().Bytes();
  return const_cast<Value*>(this)->Bytes();
}

// Gives direct access to the stored bytes without conversion. A wide string is refused because it
// holds 16-bit units; WideChars() reads those.
std::string& Value::Bytes() {
  if (IsShared()) throw ValueError("A shared value can not be changed");
  switch (Kind()) {
    case ValueKind::kString:
      return KV_GET(kString);
    case ValueKind::kText:
      return KV_GET(kText);
    case ValueKind::kByteStream:
      return KV_GET(kByteStream);
    case ValueKind::kException:
      return KV_GET(kException);
    default:
      WrongKind("bytes");
  }
}

const std::u16string& Value::WideChars() const {
  if (IsShared()) return SharedTarget().WideChars();
  if (Kind() != ValueKind::kWideString) WrongKind("wide string");
  return KV_GET(kWideString);
}

// Raises for a shared value, since a change would show through every other reference to it. Copy()
// does not lift this, as it returns another reference to the same target.
Record& Value::AsRecord() {
  if (IsShared()) throw ValueError("A shared value can not be changed");
  // A function call is a record of parameters as well.
  if (Kind() == ValueKind::kFunction) return *KV_GET(kFunction);
  if (Kind() != ValueKind::kRecord) WrongKind("record");
  return *KV_GET(kRecord);
}
// Reads through the shared target first and then borrows the mutable overload for the kind check,
// as the const forms of AsArray, AsDataSet and AsFunction do too.
const Record& Value::AsRecord() const {
  if (IsShared()) return SharedTarget().AsRecord();
  return const_cast<Value*>(this)->AsRecord();
}

Array& Value::AsArray() {
  if (IsShared()) throw ValueError("A shared value can not be changed");
  if (Kind() != ValueKind::kArray) WrongKind("array");
  return *KV_GET(kArray);
}
const Array& Value::AsArray() const {
  if (IsShared()) return SharedTarget().AsArray();
  return const_cast<Value*>(this)->AsArray();
}

DataSet& Value::AsDataSet() {
  if (IsShared()) throw ValueError("A shared value can not be changed");
  if (Kind() != ValueKind::kDataSet) WrongKind("data set");
  return *KV_GET(kDataSet);
}
const DataSet& Value::AsDataSet() const {
  if (IsShared()) return SharedTarget().AsDataSet();
  return const_cast<Value*>(this)->AsDataSet();
}

// Stricter than AsRecord: a plain record is refused here, while AsRecord accepts a function call.
FunctionCall& Value::AsFunction() {
  if (IsShared()) throw ValueError("A shared value can not be changed");
  if (Kind() != ValueKind::kFunction) WrongKind("function call");
  return *KV_GET(kFunction);
}
const FunctionCall& Value::AsFunction() const {
  if (IsShared()) return SharedTarget().AsFunction();
  return const_cast<Value*>(this)->AsFunction();
}

// The New methods discard whatever the value held and return the fresh, empty container for
// filling. They work on a shared value too, because they replace only this value's reference and
// leave the target untouched.
Record& Value::NewRecord() {
  return *data_.emplace<static_cast<size_t>(ValueKind::kRecord)>(std::make_unique<Record>());
}
Array& Value::NewArray() {
  return *data_.emplace<static_cast<size_t>(ValueKind::kArray)>(std::make_unique<Array>());
}
DataSet& Value::NewDataSet() {
  return *data_.emplace<static_cast<size_t>(ValueKind::kDataSet)>(std::make_unique<DataSet>());
}
FunctionCall& Value::NewFunction(std::string function_name) {
  return *data_.emplace<static_cast<size_t>(ValueKind::kFunction)>(
      std::make_unique<FunctionCall>(std::move(function_name)));
}

// Copies owned content in depth: a container copies each of its elements through this method. The
// kind is kept exactly, with no conversion on the way.
Value Value::Copy() const {
  if (IsShared()) return Shared(std::get<kSharedIndex>(data_));  // immutable: another reference will do
  switch (Kind()) {
    case ValueKind::kNull:
      return {};
    case ValueKind::kBoolean:
      return Boolean(KV_GET(kBoolean));
    case ValueKind::kInteger:
      return Integer(KV_GET(kInteger));
    case ValueKind::kLargeInt:
      return LargeInt(KV_GET(kLargeInt));
    case ValueKind::kFloat:
      return Float(KV_GET(kFloat));
    case ValueKind::kDateTime:
      return DateTime(KV_GET(kDateTime));
    case ValueKind::kString:
      return String(KV_GET(kString));
    case ValueKind::kWideString:
      return WideString(KV_GET(kWideString));
    case ValueKind::kText:
      return Text(KV_GET(kText));
    case ValueKind::kByteStream:
      return ByteStream(KV_GET(kByteStream));
    case ValueKind::kException:
      return Exception(KV_GET(kException));
    case ValueKind::kRecord:
      return Make<ValueKind::kRecord>(CopyOf(KV_GET(kRecord)));
    case ValueKind::kArray:
      return Make<ValueKind::kArray>(CopyOf(KV_GET(kArray)));
    case ValueKind::kDataSet:
      return Make<ValueKind::kDataSet>(CopyOf(KV_GET(kDataSet)));
    case ValueKind::kFunction:
      return Make<ValueKind::kFunction>(CopyOf(KV_GET(kFunction)));
  }
  return {};
}

// Compares kind and content with no conversion, so Integer(1) and LargeInt(1) differ. Whether
// either side is shared makes no difference.
bool Value::Equals(const Value& o) const {
  if (IsShared()) return SharedTarget().Equals(o);
  if (o.IsShared()) return Equals(o.SharedTarget());
  if (Kind() != o.Kind()) return false;
  switch (Kind()) {
    case ValueKind::kNull:
      return true;
    case ValueKind::kRecord:
      return KV_GET(kRecord)->Equals(*std::get<size_t(ValueKind::kRecord)>(o.data_));
    case ValueKind::kArray:
      return KV_GET(kArray)->Equals(*std::get<size_t(ValueKind::kArray)>(o.data_));
    case ValueKind::kDataSet:
      return KV_GET(kDataSet)->Equals(*std::get<size_t(ValueKind::kDataSet)>(o.data_));
    case ValueKind::kFunction:
      return KV_GET(kFunction)->equals(*std::get<size_t(ValueKind::kFunction)>(o.data_));
    case ValueKind::kFloat: {
      // Bitwise, so that NaN equals itself after a round trip.
      double a = KV_GET(kFloat), b = std::get<size_t(ValueKind::kFloat)>(o.data_);
      // Comparing bits also means that 0.0 and -0.0 are different, as are NaNs with different
      // payloads.
      return std::memcmp(&a, &b, sizeof a) == 0;
    }
    default:
      return data_ == o.data_;
  }
}

#undef KV_GET

// ---------------------------------------------------------------- names

std::string UpperName(std::string_view name) {
  // Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 sequences
  // alone. It must fold exactly as SameName does, or indexed and linear lookups would disagree.
  std::string u(name);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Compares as UpperName would, but without allocating. Bytes that already match skip the folding.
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

// ---------------------------------------------------------------- Record

void Record::IndexField(size_t i) const {
  // emplace keeps an existing entry, so the first field of a name wins, as it does in the linear
  // search.
  index_.emplace(UpperName(fields_[i].name), i);
}

// Returns the position of a field, or -1. Small records are scanned directly; from kIndexedFrom
// fields on, a hash index over the upper-case names is used.
ptrdiff_t Record::IndexOf(std::string_view name) const {
  if (fields_.size() < kIndexedFrom) {
    for (size_t i = 0; i < fields_.size(); ++i)
      if (SameName(fields_[i].name, name)) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  // A size that differs from the field count means the index was never built or was cleared, so it
  // is rebuilt whole. Code that removes or reorders fields must clear it, because a stale index of
  // equal size would go unnoticed.
  if (index_.size() != fields_.size()) {
    index_.clear();
    index_.reserve(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) IndexField(i);
  }
  auto it = index_.find(UpperName(name));
  return it == index_.end() ? -1 : static_cast<ptrdiff_t>(it->second);
}

// Returns null when the field is absent. The pointer goes stale when fields are added or removed,
// since the fields may move.
const Value* Record::Find(std::string_view name) const {
  ptrdiff_t i = IndexOf(name);
  return i < 0 ? nullptr : &fields_[static_cast<size_t>(i)].value;
}

Value* Record::Find(std::string_view name) {
  ptrdiff_t i = IndexOf(name);
  return i < 0 ? nullptr : &fields_[static_cast<size_t>(i)].value;
}

// An absent field reads as a null value, so it looks the same as a field that holds null; Find
// tells the two apart. One static null serves all such reads.
const Value& Record::operator[](std::string_view name) const {
  static const Value kNull;
  const Value* v = Find(name);
  return v ? *v : kNull;
}

// Finds the field or appends it with a null value. The returned reference is good only until the
// next field is added or removed.
Value& Record::Field(std::string_view name) {
  if (Value* v = Find(name)) return *v;
  fields_.push_back(NamedField{std::string(name), Value{}});
  // An index that exists must cover the new field too. An empty one is left alone, so records that
  // are never searched by index do not pay for it.
  if (!index_.empty()) IndexField(fields_.size() - 1);
  return fields_.back().value;
}

// Replaces the value of an existing field in place, which keeps its position and the spelling of
// its name.
Value& Record::Set(std::string_view name, Value value) {
  Value& f = Field(name);
  f = std::move(value);
  return f;
}

// Unlike Set, leaves an existing field as it is and returns false; the value passed in is then
// dropped.
bool Record::Add(std::string_view name, Value value) {
  if (IndexOf(name) >= 0) return false;
  fields_.push_back(NamedField{std::string(name), std::move(value)});
  if (!index_.empty()) IndexField(fields_.size() - 1);
  return true;
}

// Moves the value out and removes its field, so nothing is copied. An absent field gives null, the
// same result as a field that held null.
Value Record::Extract(std::string_view name) {
  ptrdiff_t i = IndexOf(name);
  if (i < 0) return {};
  Value v = std::move(fields_[static_cast<size_t>(i)].value);
  fields_.erase(fields_.begin() + i);
  index_.clear();  // positions moved; rebuilt on the next indexed lookup
  return v;
}

bool Record::Remove(std::string_view name) {
  ptrdiff_t i = IndexOf(name);
  if (i < 0) return false;
  fields_.erase(fields_.begin() + i);
  index_.clear();
  return true;
}

void Record::Clear() {
  fields_.clear();
  index_.clear();
}

// Appends without looking for names already present and without touching index_, so it is meant
// for a record that is still empty, as in both Copy methods. The copy builds its own index when a
// lookup first needs one.
void Record::CopyFieldsFrom(const Record& other) {
  fields_.reserve(other.fields_.size());
  for (const NamedField& f : other.fields_) fields_.push_back(NamedField{f.name, f.value.Copy()});
}

Record Record::Copy() const {
  Record r;
  r.CopyFieldsFrom(*this);
  return r;
}

// Order matters: the same fields in another order are not equal. Names are compared without regard
// to ASCII case.
bool Record::Equals(const Record& other) const {
  if (fields_.size() != other.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!SameName(fields_[i].name, other.fields_[i].name)) return false;
    if (!fields_[i].value.Equals(other.fields_[i].value)) return false;
  }
  return true;
}

// Builds the call with its name first, because CopyFieldsFrom brings over the parameters only.
FunctionCall FunctionCall::Copy() const {
  FunctionCall f(function_name_);
  f.CopyFieldsFrom(*this);
  return f;
}

bool FunctionCall::equals(const FunctionCall& other) const {
  return SameName(function_name_, other.function_name_) && Record::Equals(other);
}

// ---------------------------------------------------------------- Array

const Value& Array::operator[](size_t i) const {
  static const Value kNull;
  return i < items_.size() ? items_[i] : kNull;
}

// Extends the array with nulls up to i: At(5) on two items leaves six. Growing may move the items,
// which invalidates references taken earlier.
Value& Array::At(size_t i) {
  if (i >= items_.size()) items_.resize(i + 1);
  return items_[i];
}

Value& Array::Append(Value v) {
  return items_.emplace_back(std::move(v));
}

// Moves the item out but keeps its slot, so the length and the positions of the other items do not
// change. An index past the end gives null.
Value Array::Extract(size_t i) {
  if (i >= items_.size()) return {};
  return std::move(items_[i]);
}

Array Array::Copy() const {
  Array a;
  a.items_.reserve(items_.size());
  for (const Value& v : items_) a.items_.push_back(v.Copy());
  return a;
}

bool Array::Equals(const Array& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i].Equals(other.items_[i])) return false;
  return true;
}

// ---------------------------------------------------------------- DataSet

Record& DataSet::Append() {
  rows_.emplace_back();
  row_ = rows_.size() - 1;
  return rows_.back();
}

Record& DataSet::Current() {
  // Covers the empty data set as well, where no position is valid.
  if (row_ >= rows_.size()) throw ValueError("Data set has no current row");
  return rows_[row_];
}
const Record& DataSet::Current() const {
  return const_cast<DataSet*>(this)->Current();
}

DataSet DataSet::Copy() const {
  DataSet d;
  d.rows_.reserve(rows_.size());
  for (const Record& r : rows_) d.rows_.push_back(r.Copy());
  // The copy stands on the same row as the original.
  d.row_ = row_;
  return d;
}

// Compares the rows in order and ignores which row is current.
bool DataSet::Equals(const DataSet& other) const {
  if (rows_.size() != other.rows_.size()) return false;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (!rows_[i].Equals(other.rows_[i])) return false;
  return true;
}

// ---------------------------------------------------------------- UTF conversions

bool IsValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The high bits of the first byte give the length, and the rest are the top bits of the code
    // point. A continuation byte in this place matches no pattern and is rejected.
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07;
    else
      return false;
    // Must come before the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects code points written longer than needed, those above U+10FFFF and surrogates. For
    // example, C0 80 decodes to 0, which is below 0x80 and belongs in one byte; ED A0 80 decodes
    // to the surrogate D800.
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
  // Enough for any input, since no byte yields more than one unit: four bytes give at most two.
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Only one byte is skipped, so decoding can pick up again at the very next one. A euro sign
    // cut to E2 82 therefore gives two replacement characters.
    if (len == 0 || i + len > n || !IsValidUtf8(s.substr(i, len))) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      // Splits the 20 bits above 0x10000 into two halves of ten. U+1F600 leaves 0xF600, whose
      // halves 0x3D and 0x200 give D83D DE00.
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
  // Only a starting size: one unit can need up to three bytes, and the string grows as required.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // A high surrogate counts only with a low one right behind it. The pair is joined and the
    // second unit skipped: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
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
      // Four bits go into the first byte and six into each of the next two: U+20AC becomes E2 82
      // AC.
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

}  // namespace konvero::pack
