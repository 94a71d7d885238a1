// Values carried by every remote call, message and payload: simple values,
// records, arrays, data sets and function calls, wrapped by TRtcValue.
//
// Values are move-only: handing a value over moves it, and a deliberate deep
// copy is spelled `copy()`. A value that many receivers share is held as a
// SharedValue (immutable, reference counted), never copied per receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace konvero {

class TRtcRecord;
class TRtcArray;
class TRtcDataSet;
class TRtcFunctionInfo;

// The kinds a value can hold. The order is the variant's index order below.
enum class ValueKind : uint8_t {
  Null,
  Boolean,
  Integer,     // 32-bit signed
  LargeInt,    // 64-bit signed
  Float,       // IEEE double
  DateTime,    // milliseconds since 1970-01-01 00:00 UTC
  String,      // 8-bit byte string (characters of the system code page, or binary)
  WideString,  // 16-bit code units
  Text,        // Unicode text, held as UTF-8
  ByteStream,  // raw bytes written by a stream writer
  Exception,   // an exception value carrying a message
  Record,
  Array,
  DataSet,
  Function,
};

const char* ValueKindName(ValueKind kind);

// Raised when a value is read as a kind it cannot be converted to.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TRtcValue {
 public:
  TRtcValue() = default;
  TRtcValue(TRtcValue&&) noexcept = default;
  TRtcValue& operator=(TRtcValue&&) noexcept = default;
  TRtcValue(const TRtcValue&) = delete;
  TRtcValue& operator=(const TRtcValue&) = delete;
  ~TRtcValue();

  // Factories for simple values.
  static TRtcValue Null() { return {}; }
  static TRtcValue Boolean(bool v);
  static TRtcValue Integer(int32_t v);
  static TRtcValue LargeInt(int64_t v);
  static TRtcValue Float(double v);
  static TRtcValue DateTime(int64_t millisSinceEpoch);
  static TRtcValue String(std::string bytes);
  static TRtcValue WideString(std::u16string units);
  static TRtcValue Text(std::string utf8);
  static TRtcValue ByteStream(std::string bytes);
  static TRtcValue Exception(std::string message);
  static TRtcValue FromRecord(TRtcRecord record);
  static TRtcValue FromArray(TRtcArray array);
  static TRtcValue FromDataSet(TRtcDataSet dataSet);
  static TRtcValue FromFunction(TRtcFunctionInfo function);
  // A read-only reference to an immutable value shared with other holders:
  // it reads, packs and compares as the value itself, costs no copy, and
  // refuses to be changed.
  static TRtcValue Shared(std::shared_ptr<const TRtcValue> value);

  ValueKind kind() const {
    return isShared() ? sharedTarget().kind() : static_cast<ValueKind>(data_.index());
  }
  bool isShared() const { return data_.index() == kSharedIndex; }
  bool isNull() const { return kind() == ValueKind::Null; }
  bool isSimple() const { return kind() < ValueKind::Record; }
  bool isType(ValueKind k) const { return kind() == k; }

  // Simple reads. Each converts where the conversion is meaningful (an
  // integer as text, a numeric text as integer, ...), reads null as the
  // kind's empty value, and raises ValueError otherwise.
  bool asBoolean() const;
  int32_t asInteger() const;
  int64_t asLargeInt() const;
  double asFloat() const;
  int64_t asDateTime() const;
  std::string asString() const;      // 8-bit form: text as UTF-8 bytes
  std::u16string asWideString() const;
  std::string asText() const;        // UTF-8 form
  const std::string& asException() const;  // the message; ValueError if not an exception

  // Direct access to the bytes of a String, Text, ByteStream or Exception
  // without a copy. ValueError for other kinds.
  const std::string& bytes() const;
  std::string& bytes();
  // The code units of a WideString without a copy; ValueError for other kinds.
  const std::u16string& wideChars() const;

  // Structured access; ValueError when the value holds another kind.
  TRtcRecord& asRecord();
  const TRtcRecord& asRecord() const;
  TRtcArray& asArray();
  const TRtcArray& asArray() const;
  TRtcDataSet& asDataSet();
  const TRtcDataSet& asDataSet() const;
  TRtcFunctionInfo& asFunction();
  const TRtcFunctionInfo& asFunction() const;

  // Turn this value into an empty structure of the kind and return it.
  TRtcRecord& newRecord();
  TRtcArray& newArray();
  TRtcDataSet& newDataSet();
  TRtcFunctionInfo& newFunction(std::string functionName);

  void clear() { data_ = std::monostate{}; }

  // Deep copy.
  TRtcValue copy() const;

  // Equality of kind and content; structures compare field by field.
  bool equals(const TRtcValue& other) const;

 private:
  using Data = std::variant<std::monostate,                     // Null
                            bool,                               // Boolean
                            int32_t,                            // Integer
                            int64_t,                            // LargeInt
                            double,                             // Float
                            int64_t,                            // DateTime
                            std::string,                        // String
                            std::u16string,                     // WideString
                            std::string,                        // Text
                            std::string,                        // ByteStream
                            std::string,                        // Exception
                            std::unique_ptr<TRtcRecord>,        // Record
                            std::unique_ptr<TRtcArray>,         // Array
                            std::unique_ptr<TRtcDataSet>,       // DataSet
                            std::unique_ptr<TRtcFunctionInfo>,  // Function
                            std::shared_ptr<const TRtcValue>>;  // a shared reference
  static constexpr size_t kSharedIndex = 15;
  const TRtcValue& sharedTarget() const { return *std::get<kSharedIndex>(data_); }

  template <ValueKind K, class... Args>
  static TRtcValue Make(Args&&... args) {
    TRtcValue v;
    v.data_.emplace<static_cast<size_t>(K)>(std::forward<Args>(args)...);
    return v;
  }
  [[noreturn]] void wrongKind(const char* wanted) const;

  Data data_;
};

// One immutable value shared among many receivers without copies.
using SharedValue = std::shared_ptr<const TRtcValue>;
inline SharedValue Share(TRtcValue&& v) { return std::make_shared<const TRtcValue>(std::move(v)); }

// Named fields, names compared without regard to ASCII letter case, kept in
// the order in which they were first added.
class TRtcRecord {
 public:
  struct Field {
    std::string name;  // as first added
    TRtcValue value;
  };

  TRtcRecord() = default;
  TRtcRecord(TRtcRecord&&) noexcept = default;
  TRtcRecord& operator=(TRtcRecord&&) noexcept = default;
  TRtcRecord(const TRtcRecord&) = delete;
  TRtcRecord& operator=(const TRtcRecord&) = delete;
  virtual ~TRtcRecord() = default;

  size_t count() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::span<const Field> fields() const { return fields_; }
  const std::string& fieldName(size_t i) const { return fields_.at(i).name; }
  const TRtcValue& fieldValue(size_t i) const { return fields_.at(i).value; }

  // Lookup; nullptr (or a null value) when the field does not exist.
  const TRtcValue* find(std::string_view name) const;
  TRtcValue* find(std::string_view name);
  const TRtcValue& operator[](std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool isNull(std::string_view name) const { return operator[](name).isNull(); }
  ValueKind kindOf(std::string_view name) const { return operator[](name).kind(); }

  // The field, created as null at the end when missing.
  TRtcValue& field(std::string_view name);
  // Replace (or add) a field's value; keeps the field's first position.
  TRtcValue& set(std::string_view name, TRtcValue value);
  // Add a new field at the end; false (and nothing changed) when the name exists.
  bool add(std::string_view name, TRtcValue value);
  // Take a field out of the record, moving its value without a copy.
  TRtcValue extract(std::string_view name);
  bool remove(std::string_view name);
  void clear();
  void reserve(size_t n) { fields_.reserve(n); }

  // Reads with the defaults of a missing or null field: false, 0, "".
  bool asBoolean(std::string_view name) const { return operator[](name).asBoolean(); }
  int32_t asInteger(std::string_view name) const { return operator[](name).asInteger(); }
  int64_t asLargeInt(std::string_view name) const { return operator[](name).asLargeInt(); }
  double asFloat(std::string_view name) const { return operator[](name).asFloat(); }
  std::string asString(std::string_view name) const { return operator[](name).asString(); }
  std::u16string asWideString(std::string_view name) const { return operator[](name).asWideString(); }
  std::string asText(std::string_view name) const { return operator[](name).asText(); }

  // Shorthand setters.
  void setBoolean(std::string_view name, bool v) { set(name, TRtcValue::Boolean(v)); }
  void setInteger(std::string_view name, int32_t v) { set(name, TRtcValue::Integer(v)); }
  void setLargeInt(std::string_view name, int64_t v) { set(name, TRtcValue::LargeInt(v)); }
  void setString(std::string_view name, std::string v) { set(name, TRtcValue::String(std::move(v))); }
  void setText(std::string_view name, std::string v) { set(name, TRtcValue::Text(std::move(v))); }
  void setWideString(std::string_view name, std::u16string v) {
    set(name, TRtcValue::WideString(std::move(v)));
  }
  void setByteStream(std::string_view name, std::string v) { set(name, TRtcValue::ByteStream(std::move(v))); }
  TRtcRecord& newRecord(std::string_view name) { return field(name).newRecord(); }
  TRtcArray& newArray(std::string_view name) { return field(name).newArray(); }
  TRtcDataSet& newDataSet(std::string_view name) { return field(name).newDataSet(); }
  TRtcFunctionInfo& newFunction(std::string_view name, std::string functionName) {
    return field(name).newFunction(std::move(functionName));
  }

  TRtcRecord copy() const;
  bool equals(const TRtcRecord& other) const;

 protected:
  void copyFieldsFrom(const TRtcRecord& other);

 private:
  // Above this many fields lookups go through a hash index of upper-cased names.
  static constexpr size_t kIndexedFrom = 16;

  ptrdiff_t indexOf(std::string_view name) const;
  void indexField(size_t i) const;

  std::vector<Field> fields_;
  mutable std::unordered_map<std::string, size_t> index_;  // upper-cased name -> position
};

// A function call: a function name plus named parameters (record semantics).
class TRtcFunctionInfo : public TRtcRecord {
 public:
  TRtcFunctionInfo() = default;
  explicit TRtcFunctionInfo(std::string functionName) : functionName_(std::move(functionName)) {}

  const std::string& FunctionName() const { return functionName_; }
  void setFunctionName(std::string name) { functionName_ = std::move(name); }

  TRtcFunctionInfo copy() const;
  bool equals(const TRtcFunctionInfo& other) const;

 private:
  std::string functionName_;
};

class TRtcArray {
 public:
  TRtcArray() = default;
  TRtcArray(TRtcArray&&) noexcept = default;
  TRtcArray& operator=(TRtcArray&&) noexcept = default;
  TRtcArray(const TRtcArray&) = delete;
  TRtcArray& operator=(const TRtcArray&) = delete;

  size_t count() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const TRtcValue& operator[](size_t i) const;  // null past the end
  TRtcValue& at(size_t i);                      // grows the array with nulls up to i
  TRtcValue& append(TRtcValue v);
  TRtcValue extract(size_t i);                   // leaves null in place
  void reserve(size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }
  std::span<const TRtcValue> items() const { return items_; }

  TRtcArray copy() const;
  bool equals(const TRtcArray& other) const;

 private:
  std::vector<TRtcValue> items_;
};

// Rows of named fields with a current row.
class TRtcDataSet {
 public:
  TRtcDataSet() = default;
  TRtcDataSet(TRtcDataSet&&) noexcept = default;
  TRtcDataSet& operator=(TRtcDataSet&&) noexcept = default;
  TRtcDataSet(const TRtcDataSet&) = delete;
  TRtcDataSet& operator=(const TRtcDataSet&) = delete;

  size_t RowCount() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Appends an empty row and makes it current.
  TRtcRecord& Append();
  void First() { row_ = 0; }
  void Next() { if (row_ < rows_.size()) ++row_; }
  bool Eof() const { return row_ >= rows_.size(); }
  size_t Row() const { return row_; }
  void setRow(size_t row) { row_ = row; }
  // The current row; ValueError at the end.
  TRtcRecord& current();
  const TRtcRecord& current() const;
  const TRtcRecord& row(size_t i) const { return rows_.at(i); }
  TRtcRecord& row(size_t i) { return rows_.at(i); }

  TRtcDataSet copy() const;
  bool equals(const TRtcDataSet& other) const;  // rows and fields; not the position

 private:
  std::vector<TRtcRecord> rows_;
  size_t row_ = 0;
};

// ASCII upper-casing of a field name, the key of case-insensitive lookups.
std::string UpperName(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

// Conversions between the string kinds.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
bool IsValidUtf8(std::string_view s);

}  // namespace konvero
