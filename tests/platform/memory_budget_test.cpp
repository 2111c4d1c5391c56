// A budget of a fixed capacity and the reservations that share it.
#include <gtest/gtest.h>

#include "platform/memory_budget.h"

namespace {

TEST(MemoryBudgetTest, GivesOnlyWhatFitsAndTakesItBack) {
    FixedMemoryBudget budget(10);
    EXPECT_TRUE(budget.take(6));
    // With 6 of 10 taken only 4 are left, so a take of 5 is refused, and a refused take reserves
    // nothing: used() stays at 6.
    EXPECT_FALSE(budget.take(5));
    EXPECT_EQ(budget.used(), 6u);
    EXPECT_TRUE(budget.take(4));
    EXPECT_FALSE(budget.take(1));
    budget.giveBack(6);
    EXPECT_TRUE(budget.take(6));
    FixedMemoryBudget shared(10);
    {
        MemoryReservation first(shared);
        EXPECT_TRUE(first.add(7));
        // 7 plus 4 would be 11 of 10, so the add is refused, but 3 more still fits exactly.
        EXPECT_FALSE(first.add(4));
        EXPECT_TRUE(first.add(3));
        EXPECT_EQ(first.taken(), 10u);
        MemoryReservation second(shared);
        // A second reservation draws on the same shared budget and finds nothing left.
        EXPECT_FALSE(second.add(1));
        EXPECT_EQ(shared.used(), 10u);
    }
    // Leaving the scope gives back all that both reservations took.
    EXPECT_EQ(shared.used(), 0u);
}

TEST(MemoryBudgetTest, AHandedOverReservationGivesNothingBack) {
    FixedMemoryBudget budget(10);
    {
        MemoryReservation reservation(budget);
        EXPECT_TRUE(reservation.add(4));
        EXPECT_EQ(&reservation.budget(), &budget);
        // handOver returns the 4 taken and leaves the reservation empty, so its end gives nothing
        // back.
        EXPECT_EQ(reservation.handOver(), 4u);
        EXPECT_EQ(reservation.taken(), 0u);
    }
    EXPECT_EQ(budget.used(), 4u);
}

}  // namespace
