// Whether an expression surely gives the same value for two record images
// (given the images, or the span of bytes they differ in),
// and the copied key of a lone character field.
#include <string>

#include "expr/expr_fixture.h"

namespace {

TEST_F(ExprTest, SameInputsOnlyWhenEveryReadFieldIsEqual) {
  const std::string record(d->record, d->dataFile->recWidth);
  // The offset of the first byte of `field`; null: the null flags.
  auto offsetOf = [&](const char* field) {
    const tessaly::Field4* f = field == nullptr ? d->nullFlags : tessaly::d4field(d, field);
    EXPECT_NE(f, nullptr) << (field == nullptr ? "_NullFlags" : field);
    return f == nullptr ? 0 : f->offset;
  };
  struct Case {
    const char* text;
    const char* field;  // changed in the second image; "" none
    bool same;
  };
  const Case cases[] = {
      {"UPPER(NAME) + DTOS(BIRTH)", "", true},
      {"UPPER(NAME) + DTOS(BIRTH)", "AMOUNT", true},
      {"UPPER(NAME) + DTOS(BIRTH)", "NAME", false},
      {"UPPER(NAME) + DTOS(BIRTH)", "BIRTH", false},
      {"AMOUNT > 3 .AND. .NOT. EMPTY(NAME)", "FLAG", true},
      {"AMOUNT > 3 .AND. .NOT. EMPTY(NAME)", "AMOUNT", false},
      {"STR(CNT, 10) + SUBSTR(NAME, 2, 3)", "CNT", false},
      // Values that do not lie in the record's own fields.
      {"RECNO()", "", false},
      {"DELETED()", "", false},
      {"DTOS(DATE())", "", false},
      {"NOTES", "", false},
      // A null value is marked in the flags field, not in the field itself.
      {"NICK", "AMOUNT", true},
      {"NICK", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + (c.field == nullptr ? "_NullFlags" : c.field));
    tessaly::Expr4* e = parse(c.text);
    ASSERT_NE(e, nullptr);
    // The second image has that field's first byte changed: the same
    // answer from the images, and from the span of bytes they differ in.
    std::string other = record;
    int from = 0, to = 0;
    if (c.field == nullptr || *c.field != '\0') {
      from = offsetOf(c.field);
      to = from + 1;
      other[static_cast<std::size_t>(from)] ^= 0x01;
    }
    EXPECT_EQ(tessaly::expr4sameInputs(e, record.data(), other.data()), c.same);
    EXPECT_EQ(tessaly::expr4inputsOutside(e, from, to), c.same);
  }
  EXPECT_TRUE(tessaly::expr4sameInputs(nullptr, record.data(), record.data()));
  EXPECT_TRUE(tessaly::expr4inputsOutside(nullptr, 0, 1));
}

// The lone field's key is copied from the record without evaluating; it
// must equal the evaluated key of the same value.
TEST_F(ExprTest, LoneCharacterFieldKeyEqualsTheEvaluatedOne) {
  tessaly::Expr4* plain = parse("NAME", &tag);
  tessaly::Expr4* evaluated = parse("NAME + \"\"", &tag);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(evaluated, nullptr);
  for (long rec = 1; rec <= tessaly::d4recCount(d); rec++) {
    ASSERT_EQ(tessaly::d4go(d, rec), 0);
    EXPECT_EQ(key(plain, &tag), key(evaluated, &tag)) << rec;
    EXPECT_EQ(key(plain, &tag), std::string(d->record + tessaly::d4field(d, "NAME")->offset, 10)) << rec;
  }
}

}  // namespace
