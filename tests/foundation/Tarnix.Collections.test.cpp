/*
 * Exercises a hash set through its public calls and checks the rules that callers rely on: when
 * the table grows, what duplicates do, that removal breaks no collision chain, and that an
 * enumeration keeps its own view of the elements. Two comparers with contrived hash codes force
 * collisions and sign-bit codes, while a random run compares the set with a standard one. Element
 * order follows the table rather than insertion, so tests sort both sides or compare them as sets
 * when contents matter. The last test fixes the hash values themselves.
 */
#include "foundation/Tarnix.Collections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>

namespace {

using tx::TtxSet;

// Hashes to whatever the element says: `value % 1000` is its hash code, so tests can
// place elements in chosen home slots.
struct TChosenHash {
  // Equality uses the whole value, so 14 and 1014 share hash code 14 yet remain two elements.
  bool Equals(int A, int B) const { return A == B; }
  std::int32_t GetHashCode(int A) const { return A % 1000; }
};

// Every element hashes with the sign bit set.
struct TNegativeHash {
  bool Equals(int A, int B) const { return A == B; }
  // Element 5 gives 0x80000005, which is negative as a signed 32-bit number; used directly in a
  // remainder it would yield a negative slot index.
  std::int32_t GetHashCode(int A) const {
    return static_cast<std::int32_t>(0x80000000u | static_cast<unsigned>(A));
  }
};

template <class TSet>
std::vector<typename std::decay_t<decltype(*std::declval<TSet>().begin())>> Enumerated(const TSet& ASet) {
  std::vector<std::decay_t<decltype(*ASet.begin())>> Items;
  // The enumerator starts before the first element, so MoveNext must succeed before each Current.
  // On an empty set the first MoveNext is false and the result stays empty.
  auto E = ASet.GetEnumerator();
  while (E->MoveNext()) Items.push_back(E->Current());
  return Items;
}

TEST(TtxSet, EmptySet) {
  TtxSet<std::string> S;
  EXPECT_EQ(S.Count(), 0);
  EXPECT_FALSE(S.Contains("a"));
  S.Remove("a");
  EXPECT_TRUE(S.ToArray().empty());
  EXPECT_TRUE(Enumerated(S).empty());
  EXPECT_EQ(S.begin(), S.end());
  // Checked last, so it also shows that the lookup, the removal of an absent element and the
  // enumerations above create no table.
  EXPECT_EQ(S.TableSize(), 0);
}

// The table grows before an insertion that would fill more than three quarters of it: 3 of 4 slots
// and 6 of 8 may be used, so the fourth and seventh elements trigger a doubling.
TEST(TtxSet, GrowsAt4And7Elements) {
  TtxSet<int> S;
  S.Add(1);
  EXPECT_EQ(S.TableSize(), 4);
  S.Add(2);
  S.Add(3);
  EXPECT_EQ(S.TableSize(), 4);
  S.Add(4);  // the fourth insertion grows first
  EXPECT_EQ(S.TableSize(), 8);
  S.Add(5);
  S.Add(6);
  EXPECT_EQ(S.TableSize(), 8);
  S.Add(7);
  EXPECT_EQ(S.TableSize(), 16);
  // Clear drops the table itself, not just its elements, so the next Add starts again at 4 slots.
  S.Clear();
  EXPECT_EQ(S.Count(), 0);
  EXPECT_EQ(S.TableSize(), 0);
  S.Add(9);
  EXPECT_EQ(S.TableSize(), 4);
  EXPECT_TRUE(S.Contains(9));
}

TEST(TtxSet, DuplicatesRaiseOnAddAndAreIgnoredByAddOrSet) {
  TtxSet<std::string> S;
  S.Add("a");
  S.Add("A");  // case-sensitive: a second element
  try {
    S.Add("a");
    // Reached only if Add accepts the duplicate. The count of 2 checked below shows that the
    // refused Add changed nothing.
    ADD_FAILURE();
  } catch (const plat::EListError& E) {
    EXPECT_EQ(E.Message(), "Duplicates not allowed");
  }
  EXPECT_EQ(S.Count(), 2);
  EXPECT_FALSE(S.AddOrSet("A"));
  EXPECT_TRUE(S.AddOrSet("b"));
  EXPECT_EQ(S.Count(), 3);
  EXPECT_TRUE(S.Contains(std::string_view("b")));
}

TEST(TtxSet, RemovingAnyMemberOfAWrappingCollisionChainKeepsTheOthers) {
  // With 16 slots (7..12 elements), home slots 14 and 15 and a chain that wraps to 0, 1, 2.
  // Once more while an enumerator holds the table, so that the removal works on a copy.
  const std::vector<int> Members = {14, 1014, 2014, 15, 1015, 0, 1000, 3};
  // Eight victims, each with and without a live enumerator, give 16 runs on freshly filled sets.
  for (int Victim : Members)
    for (bool Held : {false, true}) {
      TtxSet<int, TChosenHash> S;
      for (int M : Members) S.Add(M);
      ASSERT_EQ(S.TableSize(), 16);
      // Must stay alive across the Remove, since it is what makes the table shared at that moment.
      auto Enumerator = Held ? S.GetEnumerator() : nullptr;
      S.Remove(Victim);
      EXPECT_FALSE(S.Contains(Victim));
      EXPECT_EQ(S.Count(), static_cast<int>(Members.size()) - 1);
      std::vector<int> Seen = Enumerated(S);
      std::sort(Seen.begin(), Seen.end());
      std::vector<int> Expected;
      for (int M : Members)
        if (M != Victim) Expected.push_back(M);
      std::sort(Expected.begin(), Expected.end());
      EXPECT_EQ(Seen, Expected) << "removed " << Victim << (Held ? " under an enumerator" : "");
      // Enumerating finds an element wherever it lies, but Contains searches from its home slot. A
      // gap left inside a chain would therefore show up only here.
      for (int M : Expected)
        EXPECT_TRUE(S.Contains(M)) << M << " after removing " << Victim
                                   << (Held ? " under an enumerator" : "");
    }
}

TEST(TtxSet, HashCodesWithTheSignBitSetAreStoredCleared) {
  TtxSet<int, TNegativeHash> S;
  // Twenty elements exceed 16 slots, so the codes must also survive being placed again when the
  // table grows.
  for (int I = 0; I < 20; ++I) S.Add(I);
  for (int I = 0; I < 20; ++I) EXPECT_TRUE(S.Contains(I));
  EXPECT_FALSE(S.Contains(20));
  EXPECT_EQ(S.ToArray().size(), 20u);
}

// Random operations against std::unordered_set as the model.
TEST(TtxSet, AgreesWithAModelUnderRandomOperations) {
  // The fixed seed repeats the same operations on every run, so a failure can be reproduced.
  std::mt19937 Rng(2024);
  TtxSet<std::string> S;
  std::unordered_set<std::string> Model;
  std::vector<std::string> Keys;
  for (int I = 0; I < 600; ++I) Keys.push_back(std::to_string(I));
  for (int Step = 0; Step < 20000; ++Step) {
    const std::string Key = Keys[Rng() % Keys.size()];
    // Two of the four cases insert and one removes, so the set settles near two thirds of the 600
    // keys, about 400. Repeated inserts and removals of absent keys both occur often.
    switch (Rng() % 4) {
      case 0:
      case 1:
        EXPECT_EQ(S.AddOrSet(Key), Model.insert(Key).second);
        break;
      case 2:
        S.Remove(Key);
        Model.erase(Key);
        break;
      case 3:
        EXPECT_EQ(S.Contains(Key), Model.count(Key) == 1);
        break;
    }
    ASSERT_EQ(S.Count(), static_cast<int>(Model.size()));
  }
  std::vector<std::string> All = S.ToArray();
  EXPECT_EQ(std::unordered_set<std::string>(All.begin(), All.end()), Model);
  // Building a set from All hides repeated elements, so the sizes are compared as well.
  EXPECT_EQ(All.size(), Model.size());
  std::vector<std::string> ByRange(S.begin(), S.end());
  EXPECT_EQ(ByRange, All);
}

// Changes made inside an enumeration loop, each applied once, at the first element.
struct TLoopChange {
  const char* Name;
  std::function<void(TtxSet<std::string>&)> Apply;
};

std::vector<TLoopChange> LoopChanges() {
  return {
      {"Clear", [](TtxSet<std::string>& S) { S.Clear(); }},
      {"Add that grows the table",
       [](TtxSet<std::string>& S) {
         for (int I = 0; I < 100; ++I) S.Add("added element number " + std::to_string(I));
       }},
      {"Add without growth",
       [](TtxSet<std::string>& S) { S.Add("one more element, longer than a short string"); }},
      {"Remove every element",
       [](TtxSet<std::string>& S) {
         // Walks the array from ToArray instead of S, so this change does not itself depend on the
         // enumeration behaviour under test.
         for (const std::string& X : S.ToArray()) S.Remove(X);
       }},
      {"Assignment of another set", [](TtxSet<std::string>& S) { S = TtxSet<std::string>(); }},
  };
}

// Elements longer than the short-string buffer, so that a read of freed storage is a read
// of freed heap memory.
TtxSet<std::string> LongStrings() {
  TtxSet<std::string> S;
  // Five elements occupy a table of 8, which takes a sixth without growing; that is what separates
  // the two Add changes above.
  for (int I = 0; I < 5; ++I) S.Add("element number " + std::to_string(I) + " of the set under test");
  return S;
}

std::vector<std::string> Sorted(std::vector<std::string> AItems) {
  std::sort(AItems.begin(), AItems.end());
  return AItems;
}

TEST(TtxSet, AnEnumerationSeesTheSetAsItWasWhenItStartedWhateverTheLoopChanges) {
  for (const TLoopChange& Change : LoopChanges()) {
    // The same change made with no enumeration running gives the contents the set must have after
    // the loop.
    TtxSet<std::string> Expected = LongStrings();
    Change.Apply(Expected);
    const std::vector<std::string> Before = Sorted(LongStrings().ToArray());

    // Range-for, reading the element after the change.
    TtxSet<std::string> S = LongStrings();
    std::vector<std::string> Seen;
    bool First = true;
    for (const std::string& X : S) {
      if (First) Change.Apply(S);
      First = false;
      // X is read after the change, so the storage it refers to must outlive even a Clear or an
      // assignment to S.
      Seen.push_back(X);
    }
    EXPECT_EQ(Sorted(Seen), Before) << Change.Name;
    EXPECT_EQ(Sorted(S.ToArray()), Sorted(Expected.ToArray())) << Change.Name;

    // The enumerator, likewise.
    TtxSet<std::string> T = LongStrings();
    Seen.clear();
    auto E = T.GetEnumerator();
    First = true;
    while (E->MoveNext()) {
      if (First) Change.Apply(T);
      First = false;
      Seen.push_back(E->Current());
    }
    EXPECT_EQ(Sorted(Seen), Before) << Change.Name;
    EXPECT_EQ(Sorted(T.ToArray()), Sorted(Expected.ToArray())) << Change.Name;
  }
}

TEST(TtxSet, AnEnumeratorOutlivesItsSet) {
  auto S = std::make_unique<TtxSet<std::string>>(LongStrings());
  auto E = S->GetEnumerator();
  // The set is destroyed before the first MoveNext, so the enumerator has to keep the elements
  // alive by itself.
  S.reset();
  std::vector<std::string> Seen;
  while (E->MoveNext()) Seen.push_back(E->Current());
  EXPECT_EQ(Sorted(Seen), Sorted(LongStrings().ToArray()));
}

TEST(TtxSet, CopiesAreIndependent) {
  TtxSet<std::string> A = LongStrings();
  TtxSet<std::string> B = A;
  B.Add("only in the copy");
  A.Remove(A.ToArray().front());
  // Both start with five elements: A loses one and has 4, B gains one and has 6. Shared storage
  // would make either change visible in the other.
  EXPECT_EQ(A.Count(), 4);
  EXPECT_EQ(B.Count(), 6);
  EXPECT_TRUE(B.Contains("only in the copy"));
  EXPECT_FALSE(A.Contains("only in the copy"));
}

TEST(TtxDefaultComparer, HashesWithFnv1a) {
  // 32-bit FNV-1a test vectors.
  tx::TtxDefaultComparer<std::string> Strings;
  EXPECT_EQ(static_cast<std::uint32_t>(Strings.GetHashCode("")), 0x811C9DC5u);
  EXPECT_EQ(static_cast<std::uint32_t>(Strings.GetHashCode("a")), 0xE40C292Cu);
  EXPECT_EQ(static_cast<std::uint32_t>(Strings.GetHashCode("foobar")), 0xBF9CF968u);
  tx::TtxDefaultComparer<int> Ints;
  // The bytes of 0x12345678, least significant first: an integer must hash as these four bytes in
  // this order.
  const std::uint8_t Bytes[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(Ints.GetHashCode(0x12345678), static_cast<std::int32_t>(tx::txFnv1a(Bytes, 4)));
}

}  // namespace
