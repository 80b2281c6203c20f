qv_test(lang_test SOURCES lang_test.cpp DEPS qv_lang)
qv_test(grammars_test SOURCES grammars_test.cpp DEPS qv_lang qv_grammars)
