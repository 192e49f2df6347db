// The bearer-token check of a TLS server with a secret, over the real binary: every kind of
// call (unary, the progress stream, reflection) needs a valid token.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <jwt.h>

#include <ctime>

#include "e2e/harness.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "library.grpc.pb.h"

using jprov::e2e::ProviderProcess;
using jprov::e2e::TempDir;

namespace {

// One value serves as the server's key, as the default signing key of Token and as the text
// searched for in the log. It has to be distinctive enough not to turn up in the log by chance.
const char* k_secret = "e2e-s3cret-value";

// The defaults describe a token the server accepts, so a case names just the field it changes, as
// in Token({.exp = now - 60}). Designated initializers must follow the order of the fields here.
struct Claims {
  jwt_alg_t alg = JWT_ALG_HS256;
  std::string secret = k_secret;
  long exp = 0;  // 0: no "exp"
  std::string name = "";  // "": no "name"
};

std::string Token(const Claims& c) {
  jwt_t* j = nullptr;
  jwt_new(&j);
  // The key is passed as bytes with a length, so it isn't cut at a NUL.
  jwt_set_alg(j, c.alg, reinterpret_cast<const unsigned char*>(c.secret.data()),
              static_cast<int>(c.secret.size()));
  jwt_add_grant(j, "iss", "engine");
  jwt_add_grant(j, "sub", "tester");
  if (c.exp) jwt_add_grant_int(j, "exp", c.exp);
  if (!c.name.empty()) jwt_add_grant(j, "name", c.name.c_str());
  // The encoded text is allocated by the library and owned by the caller, so it is copied before
  // it is freed. A failed encoding gives null, which can't be turned into a std::string and
  // therefore becomes an empty token.
  char* s = jwt_encode_str(j);
  std::string out = s ? s : "";
  free(s);
  jwt_free(j);
  return out;
}

// One TLS server is shared by the whole suite, so its log also holds lines caused by other tests.
// Checks on the output should look for text that belongs to their own calls.
class Auth : public ::testing::Test {
 protected:
  // The order matters: the certificate and key are written into the directory before the server is
  // started with their paths, and the channel is made once the server listens.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    tls_ = jprov::e2e::MakeTLSPair(tmp_->Path());
    proc_ = new ProviderProcess({"-port", std::to_string(jprov::e2e::FreePort()), "-certFile",
                                 tls_.cert, "-keyFile", tls_.key, "-secretKey", k_secret});
    ASSERT_TRUE(proc_->WaitListening()) << proc_->Output();
    ch_ = new std::shared_ptr<grpc::Channel>(proc_->TlsChannel(tls_.cert));
  }
  // Teardown reverses the setup: the channel goes before its server, and the server before the
  // directory with its key files. Deleting a pointer that setup never reached is harmless, since
  // it is still null.
  static void TearDownTestSuite() {
    delete ch_;
    delete proc_;
    delete tmp_;
  }

  // Each element becomes a separate "authorization" entry: an empty list sends no header at all,
  // and two elements send the key twice. The status is returned unchecked so that callers can test
  // refusals too.
  static grpc::Status Capabilities(const std::vector<std::string>& auth_values) {
    auto stub = provider::ProviderService::NewStub(*ch_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    for (const auto& v : auth_values) ctx.AddMetadata("authorization", v);
    provider::CapabilitiesResponse resp;
    return stub->Capabilities(&ctx, google::protobuf::Empty(), &resp);
  }

  static TempDir* tmp_;
  static jprov::e2e::TLSPair tls_;
  static ProviderProcess* proc_;
  static std::shared_ptr<grpc::Channel>* ch_;
};
// Static pointers start out null, which TearDownTestSuite relies on when setup stops early.
TempDir* Auth::tmp_;
jprov::e2e::TLSPair Auth::tls_;
ProviderProcess* Auth::proc_;
std::shared_ptr<grpc::Channel>* Auth::ch_;

TEST_F(Auth, TokenCases) {
  long now = static_cast<long>(std::time(nullptr));
  std::string good = Token({});
  // The error is compared as a whole message, so its wording is part of what clients can count on.
  // Two valid tokens are refused just like none at all. A lower-case "bearer " isn't taken as the
  // prefix, so decoding fails on the header, while "x.y.z" gets past base64 and fails as JSON.
  struct Case {
    std::string label;
    std::vector<std::string> values;
    std::string err;  // empty: accepted
  } cases[] = {
      {"prefix", {"Bearer " + good}, ""},
      {"no prefix", {good}, ""},
      {"HS512", {"Bearer " + Token({.alg = JWT_ALG_HS512})}, ""},
      {"future exp", {"Bearer " + Token({.exp = now + 3600})}, ""},
      {"lower-case prefix", {"bearer " + good}, "token is malformed: could not base64 decode header"},
      {"wrong secret", {"Bearer " + Token({.secret = "another secret"})},
       "token signature is invalid: signature is invalid"},
      {"expired", {"Bearer " + Token({.exp = now - 60})},
       "token has invalid claims: token is expired"},
      {"two values", {"Bearer " + good, "Bearer " + good}, "unauthorized"},
      {"none", {}, "unauthorized"},
      {"garbage", {"Bearer x.y.z"}, "token is malformed: could not JSON decode header"},
  };
  for (const auto& c : cases) {
    auto st = Capabilities(c.values);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.label << ": " << st.error_message();
    } else {
      // Refusals carry UNKNOWN rather than UNAUTHENTICATED, so a client has to tell them apart by
      // message.
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.label;
      EXPECT_EQ(st.error_message(), c.err) << c.label;
    }
  }
  // The default token has neither an audience nor a name, which the log shows as null and "<nil>".
  // Waiting for this line also makes sure the log has caught up before it is searched for secrets
  // below.
  EXPECT_TRUE(proc_->WaitOutput("msg=\"user making request\" audience=null issuer=engine "
                                 "logger=java-provider name=\"<nil>\" subject=tester"))
      << proc_->Output();
  std::string log = proc_->Output();
  EXPECT_EQ(log.find(k_secret), std::string::npos) << "the secret reached the log";
  EXPECT_EQ(log.find(good), std::string::npos) << "a token reached the log";
}

// With the claim present, its value takes the place of the "<nil>" seen for a default token.
TEST_F(Auth, NameClaimIsLogged) {
  ASSERT_TRUE(Capabilities({"Bearer " + Token({.name = "Ada"})}).ok());
  EXPECT_TRUE(proc_->WaitOutput("name=Ada")) << proc_->Output();
}

// The health service gets no exemption: a probe without a token is refused, so whoever polls it
// must send one.
TEST_F(Auth, HealthIsChecked) {
  for (bool with_token : {false, true}) {
    auto stub = grpc::health::v1::Health::NewStub(*ch_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    if (with_token) ctx.AddMetadata("authorization", "Bearer " + Token({}));
    grpc::health::v1::HealthCheckResponse resp;
    auto st = stub->Check(&ctx, grpc::health::v1::HealthCheckRequest(), &resp);
    if (with_token) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
    } else {
      EXPECT_EQ(st.error_message(), "unauthorized");
    }
  }
}

TEST_F(Auth, StreamAndReflectionAreChecked) {
  {
    auto stub = provider::ProviderService::NewStub(*ch_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto reader = stub->StreamPrepareProgress(&ctx, provider::PrepareProgressRequest());
    provider::ProgressEvent ev;
    // A refused stream still yields a reader. The refusal shows as a first Read that returns
    // false, and the reason comes from Finish.
    EXPECT_FALSE(reader->Read(&ev));
    auto st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "unauthorized");
  }
  for (bool with_token : {false, true}) {
    auto stub = grpc::reflection::v1::ServerReflection::NewStub(*ch_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    if (with_token) ctx.AddMetadata("authorization", "Bearer " + Token({}));
    auto stream = stub->ServerReflectionInfo(&ctx);
    grpc::reflection::v1::ServerReflectionRequest req;
    req.set_list_services("*");
    // The result of Write is not checked, because a server that refuses the call may have ended it
    // already. Read and Finish decide the outcome.
    stream->Write(req);
    // Closing the sending side tells the server that no more requests follow, so it can end the
    // stream and Finish can return.
    stream->WritesDone();
    grpc::reflection::v1::ServerReflectionResponse resp;
    bool got = stream->Read(&resp);
    auto st = stream->Finish();
    if (with_token) {
      EXPECT_TRUE(got);
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_GT(resp.list_services_response().service_size(), 0);
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(st.error_message(), "unauthorized");
    }
  }
}

}  // namespace
