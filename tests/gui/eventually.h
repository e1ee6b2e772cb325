#pragma once

// Qt's QTRY_ macros report to QTest's own log, not to GoogleTest: a timeout
// there would not fail the test. Tests wait with this and assert on its result.

#include <QTest>

namespace tw::test {

// Processes events until `done()` holds; false when it still does not after 5 s.
template <typename Predicate>
bool eventually(Predicate done) {
    return QTest::qWaitFor(done, 5000);
}

}  // namespace tw::test
