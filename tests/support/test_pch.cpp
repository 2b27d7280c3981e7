// Holder of the tests' precompiled GoogleTest headers (see vevidor_test_pch).
