// A tag's key conversion: the key bytes of its expression's value for a
// record image (by result type, under the tag's collating sequence, with
// the null-flag byte), and the conversions a tag uses to compare keys and to
// turn a sought text or number into key bytes.
#pragma once

namespace tessaly {

struct Expr4;
struct Tag4file;

// Key length of the expression's keys (null-flag byte included).
int expr4keyLen(Expr4* e);
// Builds the key of `record` (an image of a record of the expression's
// table, read as expr4execute reads it) in the context's stored-key buffer;
// the key length or a negative code.
int expr4key(Expr4* e, const char* record, char** key, Tag4file* tag);
// 1 when the expression's keys carry the null-flag byte: a field it refers
// to can hold a null value and it is not a candidate tag's key.
int expr4hasNullFlag(const Expr4* e);
// Chooses a tag's key comparison, string-to-key and number-to-key
// conversions and pad byte from its key expression's result type.
int tfile4selectConversions(Tag4file* t, int type);

}  // namespace tessaly
