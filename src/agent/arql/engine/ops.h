#pragma once
// The operations of the language on materialised values: truth, equality, order, arithmetic and
// the text form. Deferred values must be reduced by the caller first.

#include <optional>
#include <string>

#include "agent/arql/engine/value.h"

namespace ostrel::agent::arql {

// False for NULL, false, zero, "", an empty list and an empty dictionary; true otherwise.
bool Truthy(const Value& v);

// "=": numbers compare by value across integer and floating kinds; lists and dictionaries member by
// member; NULL equals only NULL; values of unrelated kinds are unequal.
bool Equal(const Value& a, const Value& b);

// Order for "<", "<=", ">", ">=": numbers by value, strings byte-wise, booleans false < true,
// lists element by element. Empty when the two values have no order (NULL, mixed kinds).
std::optional<int> Order(const Value& a, const Value& b);

// A total order for ORDER BY and min/max: values without a natural order are ranked by kind
// (NULL first, then booleans, numbers, strings, lists, dictionaries).
int TotalOrder(const Value& a, const Value& b);

// Arithmetic. Integers stay integers while the result fits (else a float); "/" of two integers
// truncates; a division by zero, NULL operands and operands without the operation give NULL.
// "+" also joins two strings and two lists.
Value Add(const Value& a, const Value& b);
Value Subtract(const Value& a, const Value& b);
Value Multiply(const Value& a, const Value& b);
Value Divide(const Value& a, const Value& b);
Value Negate(const Value& v);

// Text form: a string as is, numbers in decimal (floats in their shortest exact form), true/false,
// "NULL" for null, and JSON for lists and dictionaries.
std::string ToText(const Value& v);

// Compact JSON for a materialised value: dictionaries as objects in key order, "<", ">" and "&"
// escaped as \u003c \u003e \u0026, U+2028 and U+2029 escaped, non-finite floats and deferred
// values written as null.
std::string ToJSON(const Value& v);
void AppendJSON(std::string& out, const Value& v);

}  // namespace ostrel::agent::arql
