#include "foundation/Tarnix.SmallVector.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using tx::TtxSmallVector;

namespace {

// An element that counts the live instances, so that a lost or doubled element shows.
struct TCounted {
  static inline int Live = 0;
  std::string Text;
  explicit TCounted(std::string AText) : Text(std::move(AText)) { ++Live; }
  TCounted(const TCounted& A) : Text(A.Text) { ++Live; }
  TCounted(TCounted&& A) noexcept : Text(std::move(A.Text)) { ++Live; }
  TCounted& operator=(const TCounted&) = default;
  TCounted& operator=(TCounted&&) noexcept = default;
  ~TCounted() { --Live; }
};

using TVector = TtxSmallVector<TCounted, 2>;

std::vector<std::string> Texts(const TVector& A) {
  std::vector<std::string> R;
  for (const TCounted& X : A) R.push_back(X.Text);
  return R;
}

}  // namespace

// Random changes applied to the small vector and to std::vector alike: the contents agree
// after every step, across the move from inline room to the pool and back through swap,
// and no element is lost or left alive.
TEST(SmallVector, AgreesWithStdVectorThroughRandomChanges) {
  {
    std::mt19937 Random(7);
    TVector A, B;
    std::vector<std::string> OracleA, OracleB;
    for (int Step = 0; Step < 20000; ++Step) {
      const std::string Text = std::to_string(Step);
      switch (Random() % 9) {
        case 0:
        case 1:
        case 2:
          A.push_back(TCounted(Text));
          OracleA.push_back(Text);
          break;
        case 3:
          if (!A.empty()) {
            const size_t At = Random() % A.size();
            A.push_back(A[At]);  // an element of the vector itself
            OracleA.push_back(OracleA[At]);
          }
          break;
        case 4:
          if (!A.empty()) {
            const size_t At = Random() % A.size();
            A.erase(A.begin() + static_cast<std::ptrdiff_t>(At));
            OracleA.erase(OracleA.begin() + static_cast<std::ptrdiff_t>(At));
          }
          break;
        case 5:
          A.swap(B);
          std::swap(OracleA, OracleB);
          break;
        case 6:
          if (Random() % 8 == 0) {
            A.clear();
            OracleA.clear();
          }
          break;
        case 7:
          B = A;
          OracleB = OracleA;
          break;
        case 8: {
          std::vector<TCounted> More;
          for (unsigned I = Random() % 4; I > 0; --I) More.emplace_back(Text + "+" + std::to_string(I));
          for (const TCounted& X : More) OracleA.push_back(X.Text);
          A.append_moved(More.begin(), More.end());
          break;
        }
      }
      ASSERT_EQ(Texts(A), OracleA) << Step;
      ASSERT_EQ(Texts(B), OracleB) << Step;
      ASSERT_GE(A.capacity(), A.size());
    }
  }
  EXPECT_EQ(TCounted::Live, 0);
}

// The element appended from the vector itself survives the growth that moves it.
TEST(SmallVector, AppendingAnOwnElementAcrossGrowthCopiesIt) {
  TVector A;
  A.push_back(TCounted("a"));
  A.push_back(TCounted("b"));
  ASSERT_EQ(A.size(), A.capacity());  // the inline room is full: the next one grows
  A.push_back(A[0]);
  A.push_back(TCounted("c"));
  ASSERT_EQ(A.size(), A.capacity());  // and now the pool storage
  A.push_back(A[3]);
  EXPECT_EQ(Texts(A), (std::vector<std::string>{"a", "b", "a", "c", "c"}));
}
