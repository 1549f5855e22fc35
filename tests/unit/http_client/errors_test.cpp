#include "http_client/errors.h"

#include <gtest/gtest.h>

#include "const/http_client_const.h"
#include "http_client/http_client.h"

namespace tilvo::http_client {
namespace {

namespace c = http_client_const;

TEST(HttpErrorMapping, TableGivesTheClassOfEveryKnownCode) {
    const std::pair<long, ErrorClass> expected[] = {
        {1, ErrorClass::ConnectionError},   {2, ErrorClass::HTTPClientError},  {3, ErrorClass::InvalidURL},
        {4, ErrorClass::HTTPClientError},   {5, ErrorClass::ProxyError},       {6, ErrorClass::ProxyError},
        {7, ErrorClass::ConnectionError},   {28, ErrorClass::ConnectTimeout},  {35, ErrorClass::SSLError},
        {47, ErrorClass::TooManyRedirects}, {53, ErrorClass::SSLError},        {54, ErrorClass::SSLError},
        {55, ErrorClass::ConnectionError},  {56, ErrorClass::ConnectionError}, {58, ErrorClass::SSLError},
        {59, ErrorClass::SSLError},         {66, ErrorClass::SSLError},        {80, ErrorClass::SSLError},
        // Outside the table: peer certificate verification, empty reply, partial file, write error.
        {60, ErrorClass::HTTPClientError},  {52, ErrorClass::HTTPClientError}, {18, ErrorClass::HTTPClientError},
        {23, ErrorClass::HTTPClientError},  {0, ErrorClass::HTTPClientError},  {-1, ErrorClass::HTTPClientError},
    };
    for (const auto& [code, cls] : expected) {
        EXPECT_EQ(get_error_class(code), cls) << "code " << code << " gave " << error_class_name(get_error_class(code));
    }
    EXPECT_EQ(CURL_ERRORS_MAPPING_SIZE, 18u);
}

// Which handlers catch the error raised for a code.
struct Caught {
    bool request_exception = false, connection = false, timeout = false, http_client = false,
         invalid_value = false, std_exception = false;
};

Caught catch_code(long code) {
    Caught out;
    auto raise = [&] { raise_error(get_error_class(code), "boom"); };
    try { raise(); } catch (const RequestException& e) { out.request_exception = std::string(e.what()) == "boom"; } catch (...) {}
    try { raise(); } catch (const ConnectionError&) { out.connection = true; } catch (...) {}
    try { raise(); } catch (const Timeout&) { out.timeout = true; } catch (...) {}
    try { raise(); } catch (const HTTPClientError&) { out.http_client = true; } catch (...) {}
    try { raise(); } catch (const InvalidValueError& e) { out.invalid_value = std::string(e.what()) == "boom"; } catch (...) {}
    try { raise(); } catch (const std::exception& e) { out.std_exception = std::string(e.what()) == "boom"; } catch (...) {}
    return out;
}

TEST(HttpErrorMapping, HandlersOfEveryBaseCatchTheRaisedClass) {
    Caught t = catch_code(c::CURLE_OPERATION_TIMEDOUT);  // ConnectTimeout: both bases
    EXPECT_TRUE(t.request_exception && t.connection && t.timeout && t.std_exception);
    EXPECT_FALSE(t.http_client || t.invalid_value);
    try {
        raise_error(ErrorClass::ConnectTimeout, "x");
    } catch (const ConnectTimeout&) {
        SUCCEED();
    }

    for (long code : {60L, 52L}) {  // not a connection error: the monitor stays online
        Caught h = catch_code(code);
        EXPECT_TRUE(h.request_exception && h.http_client && h.std_exception) << code;
        EXPECT_FALSE(h.connection || h.timeout) << code;
    }

    Caught u = catch_code(c::CURLE_URL_MALFORMAT);  // InvalidURL: also an invalid value
    EXPECT_TRUE(u.request_exception && u.invalid_value && u.std_exception);
    EXPECT_FALSE(u.connection || u.http_client);

    for (long code : {5L, 6L, 35L, 7L}) {  // proxy, host resolution, TLS: all connection errors
        Caught p = catch_code(code);
        EXPECT_TRUE(p.connection && p.request_exception && p.std_exception) << code;
        EXPECT_FALSE(p.timeout) << code;
    }
}

TEST(HttpErrorMapping, ErrorTakesTheResponsesRequestWhenNoneIsGiven) {
    auto req = std::make_shared<Request>(HTTPMethods::GET, RequestData{}, nullptr, Headers{}, std::nullopt,
                                         false, std::nullopt, true);
    auto resp = std::make_shared<Response>(req, nullptr, false);
    try {
        raise_error(ErrorClass::SSLError, "bad", nullptr, resp);
    } catch (const SSLError& e) {
        EXPECT_EQ(e.request, req);
        EXPECT_EQ(e.response, resp);
    }
    HTTPClientError plain("m");
    EXPECT_EQ(plain.request, nullptr);
    EXPECT_EQ(plain.response, nullptr);
}

TEST(HttpErrorConstants, NetworkCodesAndTooManyRequests) {
    std::vector<long> codes(c::NETWORK_ERROR_CODE.begin(), c::NETWORK_ERROR_CODE.end());
    EXPECT_EQ(codes, (std::vector<long>{408, 6, 7, 28, 55, 56}));
    EXPECT_EQ(c::HTTP_TOO_MANY_REQUESTS, 429);
}

}  // namespace
}  // namespace tilvo::http_client
