qv_test(lang_test SOURCES lang_test.cpp DEPS qv_lang)
