juv_library(servertables
  SOURCES tables_core.cpp tables_llm.cpp tables_more.cpp guarded_client.cpp
  DEPS juv_httpclient juv_logx juv_platform
       PkgConfig::RE2 nlohmann_json::nlohmann_json fmt::fmt)
juv_test(tables_test SOURCES tables_test.cpp DEPS juv_servertables Threads::Threads)

