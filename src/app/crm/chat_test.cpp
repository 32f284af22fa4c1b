// The staff chat and sticky-notes API over a real socket, with operators and the
// administrator's own extension; events are checked at the hub, notices on the fake clock.
#include "app/crm/chat.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>

#include "app/panel/content.h"
#include "app/testing/chat_test_support.h"
#include "base/testutil/process.h"
#include "vault/file.h"
#include "vault/key.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;


template <class T>
T Decoded(const HTTPAnswer& a) {
  T v;
  EXPECT_TRUE(base::json::Decode(a.body, v)) << a.status << " " << a.body;
  return v;
}

// What a chat view carries that the tests look at.
struct View {
  base::List<std::string> admins;
  std::string color;
  std::string id;
  std::string kind;
  std::optional<store::ChatMsg> last;
  base::List<ChatMember> members;
  std::string name;
  std::int64_t seq = 0;
  std::int64_t unread = 0;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("admins", &View::admins), base::json::Field("color", &View::color),
      base::json::Field("id", &View::id), base::json::Field("kind", &View::kind),
      base::json::Field("last", &View::last), base::json::Field("members", &View::members),
      base::json::Field("name", &View::name), base::json::Field("seq", &View::seq),
      base::json::Field("unread", &View::unread));
};
struct Page {
  View chat;
  base::List<store::ChatMsg> messages;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("chat", &Page::chat), base::json::Field("messages", &Page::messages));
};
struct Listing {
  base::List<View> chats;
  base::List<ChatPerson> people;
  std::int64_t unread = 0;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("chats", &Listing::chats), base::json::Field("people", &Listing::people),
      base::json::Field("unread", &Listing::unread));
};

std::vector<std::string> Exts(const base::List<ChatMember>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.ext);
  return out;
}

class Chat : public ChatAPI {
 protected:
  void SetUp() override { StartChat(); }

  // A group of 101 (its administrator), 102 and 103.
  std::string Group(std::string_view color = "#1f9d55") {
    const auto a =
        As("101", "POST", "chat/group",
           fmt::format(R"({{"name":"Смена","members":["102","103"],"color":"{}"}})", color));
    EXPECT_EQ(a.status, 200) << a.body;
    return Decoded<View>(a).id;
  }
  store::ChatMsg Send(std::string_view ext, std::string_view chat, std::string_view text) {
    const auto a = As(ext, "POST", fmt::format("chat/{}/send", chat),
                      base::json::Encode(base::Map<std::string>{{"text", std::string(text)}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return Decoded<store::ChatMsg>(a);
  }
  // The application closed and opened again on its folder, as after a restart.
  void Restart() {
    app->Close();
    app.reset();
    Options opts;
    opts.clock = &clock;
    opts.engine.clock = &base::SystemClock();
    Start(std::move(opts));
  }
  // The "chat" events published since the queue was made.
  static std::vector<std::shared_ptr<const sseMsg>> ChatEvents(Queue& q) {
    std::vector<std::shared_ptr<const sseMsg>> out;
    while (auto m = q.TryRecv()) {
      if ((*m)->name == "chat") out.push_back(*m);
    }
    return out;
  }
};

TEST_F(Chat, OnlyChatPeopleAndOnlyMembers) {
  EXPECT_EQ(As("104", "GET", "chat").body, ErrBody("чат доступен сотрудникам с программой оператора"));
  EXPECT_EQ(As("104", "GET", "chat").status, 403);
  EXPECT_EQ(As("999", "GET", "chat").status, 403);
  EXPECT_EQ(As("", "GET", "chat").status, 403);

  const auto list = As("100", "GET", "chat");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("Content-Type"), "application/json; charset=utf-8");
  const auto l = Decoded<Listing>(list);
  EXPECT_THAT(l.chats, IsEmpty());
  EXPECT_THAT(list.body, HasSubstr(R"("chats":[])"));
  ASSERT_THAT(l.people, SizeIs(4));
  EXPECT_EQ(l.people[0], (ChatPerson{"100", "Администратор", false}));
  EXPECT_EQ(l.people[1], (ChatPerson{"101", "Анна", false}));
  EXPECT_EQ(l.people[3], (ChatPerson{"103", "", false}));

  const std::string g = Group();
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", g},
                                                        {"POST", g + "/send"},
                                                        {"POST", g + "/read"},
                                                        {"POST", g + "/leave"},
                                                        {"GET", g + "/file/0123456789"},
                                                        {"DELETE", g + "/msg/0123456789"},
                                                        {"GET", "g-nothere"}}) {
    const auto a = As("100", method, "chat/" + path, "{}");
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, ErrBody("чат не найден")) << path;
  }
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", g},
                                                        {"GET", g + "/what"},
                                                        {"GET", g + "/send/x"},
                                                        {"GET", g + "/msg/x"},
                                                        {"GET", g + "/file"}}) {
    const auto a = As("102", method, "chat/" + path);
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_EQ(a.body, ErrBody("нет такого действия")) << path;
  }
}

TEST_F(Chat, DirectChatsAndTheirViews) {
  EXPECT_EQ(As("101", "POST", "chat/direct", R"({"ext":"104"})").body,
            ErrBody("у этого номера нет программы оператора"));
  EXPECT_EQ(As("101", "POST", "chat/direct", R"({"ext":"101"})").body,
            ErrBody("нельзя написать самому себе"));
  EXPECT_THAT(As("101", "POST", "chat/direct", "{").body, HasSubstr("неверные данные"));
  EXPECT_EQ(As("101", "GET", "chat/direct").status, 405);

  const auto a = As("101", "POST", "chat/direct", R"({"ext":"100"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const View v = Decoded<View>(a);
  EXPECT_EQ(v.id, "d-100-101");
  EXPECT_EQ(v.name, "Администратор (100)");
  EXPECT_TRUE(v.admins.IsNull());
  EXPECT_THAT(a.body, HasSubstr(R"("admins":null,"color":"","created":)"));
  EXPECT_EQ(v.kind, "direct");
  EXPECT_FALSE(v.last);
  const auto b = Decoded<View>(As("100", "POST", "chat/direct", R"({"ext":"101"})"));
  EXPECT_EQ(b.id, v.id);
  EXPECT_EQ(b.name, "Анна (101)");
  EXPECT_THAT(Exts(b.members), ElementsAre("101", "100"));
  EXPECT_EQ(b.members[1].name, "Администратор");

  // The view's keys in alphabetical order.
  EXPECT_THAT(a.body, testing::MatchesRegex(
                          R"re(\{"admins":null,"color":"","created":"[^"]+","created_by":"101",)re"
                          R"re("id":"d-100-101","kind":"direct","last":null,"members":\[\{"ext":"101","name":"Анна"\},)re"
                          R"re(\{"ext":"100","name":"Администратор"\}\],"name":"Администратор \(100\)","read":\{\},)re"
                          R"re("seq":0,"unread":0\}
)re"));
}

TEST_F(Chat, GroupCreationStoresItsSystemMessage) {
  auto q = app->subscribe();
  const auto a = As("101", "POST", "chat/group",
                    R"({"name":"  Смена ","members":["102","104","999","103"],"color":"red;x"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const View v = Decoded<View>(a);
  EXPECT_EQ(v.kind, "group");
  EXPECT_EQ(v.name, "Смена");
  EXPECT_THAT(Exts(v.members), ElementsAre("101", "102", "103"));
  EXPECT_THAT(v.admins, ElementsAre("101"));
  EXPECT_EQ(v.color, "") << "a colour that is not #rrggbb is not stored";
  EXPECT_EQ(app->chats().Get(v.id)->color, "");
  EXPECT_EQ(v.seq, 1);
  ASSERT_TRUE(v.last);
  EXPECT_EQ(v.last->system, "Анна создал(а) группу «Смена»");
  EXPECT_EQ(v.last->from, "101");
  EXPECT_EQ(
      Decoded<View>(As("101", "POST", "chat/group", R"({"name":"Цвет","color":"#1F9d55"})")).color,
      "#1F9d55");

  const auto events = ChatEvents(*q);
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_THAT(events[0]->receivers, ElementsAre("101", "102", "103"));
  EXPECT_THAT(events[0]->data,
              HasSubstr(R"({"type":"msg","chat":")" + v.id + R"(","msg":{"id":")"));
  EXPECT_THAT(events[0]->data, HasSubstr(R"("from":"101","name":"Анна","title":"Смена"})"));
  EXPECT_THAT(events[0]->data, ::testing::Not(HasSubstr("members")));

  EXPECT_EQ(As("101", "POST", "chat/group", R"({"name":"  "})").body,
            ErrBody("укажите название группы"));
  EXPECT_EQ(As("101", "PUT", "chat/group", R"({"name":"Другая"})").status, 405);
  EXPECT_THAT(As("101", "POST", "chat/group", "[").body, HasSubstr("неверные данные"));
}

TEST_F(Chat, SendingCleansTheTextAndKeepsOnlyAReplyID) {
  const std::string g = Group();
  EXPECT_EQ(As("101", "GET", "chat/" + g + "/send", R"({"text":"привет"})").status, 405);
  EXPECT_EQ(app->chats().Get(g)->seq, 1) << "nothing stored";

  EXPECT_EQ(As("101", "POST", "chat/" + g + "/send", R"({"text":" \n\t "})").body,
            ErrBody("пустое сообщение"));
  // Bytes that are not UTF-8 reach the handler as U+FFFD: what is stored is valid text.
  const auto bad = As("102", "POST", "chat/" + g + "/send", "{\"text\":\" при\xffвет \"}");
  EXPECT_EQ(Decoded<store::ChatMsg>(bad).text, "при\uFFFDвет");
  const auto m = Send("102", g, "  привет \n");
  EXPECT_EQ(m.text, "привет");
  EXPECT_EQ(m.seq, 3);
  EXPECT_EQ(m.from, "102");

  std::string long8001;
  for (int i = 0; i < 8001; ++i) long8001 += "ы";
  EXPECT_EQ(Send("102", g, long8001).text, long8001.substr(0, 16000));

  const std::string huge(100 * 1024, 'r');
  auto sent = As("101", "POST", "chat/" + g + "/send",
                 fmt::format(R"({{"text":"ответ","reply":"{}"}})", huge));
  ASSERT_EQ(sent.status, 200);
  EXPECT_EQ(Decoded<store::ChatMsg>(sent).reply, "") << "a reply that is no message id is dropped";
  sent = As("101", "POST", "chat/" + g + "/send",
            fmt::format(R"({{"text":"ответ","reply":"{}"}})", m.id));
  EXPECT_EQ(Decoded<store::ChatMsg>(sent).reply, m.id);
  EXPECT_LT(fs::file_size(app->chats().Path()), 4096u);

  // Pages and their limits.
  for (int i = 0; i < 100; ++i) Send("103", g, fmt::format("№{}", i));
  struct Case {
    std::string query;
    std::size_t size;
    std::int64_t last;
  };
  const std::int64_t newest = app->chats().Get(g)->seq;
  for (const auto& c : std::vector<Case>{{"", 80, newest},
                                         {"?limit=0", 80, newest},
                                         {"?limit=501", 80, newest},
                                         {"?limit=x", 80, newest},
                                         {"?limit=500", static_cast<std::size_t>(newest), newest},
                                         {"?limit=3&before=10", 3, 9},
                                         {"?before=1", 0, 0},
                                         {"?before=zz&limit=2", 2, newest}}) {
    const auto p = As("102", "GET", "chat/" + g + c.query);
    ASSERT_EQ(p.status, 200) << c.query;
    const Page page = Decoded<Page>(p);
    ASSERT_EQ(page.messages.size(), c.size) << c.query;
    if (c.size > 0) {
      EXPECT_EQ(page.messages.back().seq, c.last) << c.query;
    } else {
      EXPECT_THAT(p.body, HasSubstr(R"("messages":[])"));
    }
    EXPECT_EQ(page.chat.id, g);
  }
}

TEST_F(Chat, DeletionRules) {
  const std::string g = Group();
  const auto own = Send("102", g, "моё");
  const auto other = Send("103", g, "чужое");
  const auto forAdmin = Send("102", g, "удалит администратор");
  const auto sys = app->chats().Messages(g, 0, 0).front();
  ASSERT_FALSE(sys.system.empty());
  auto q = app->subscribe();

  EXPECT_EQ(As("102", "DELETE", "chat/" + g + "/msg/" + other.id).body,
            ErrBody("удалить можно только своё сообщение"));
  EXPECT_EQ(As("102", "DELETE", "chat/" + g + "/msg/" + other.id).status, 403);
  EXPECT_EQ(As("101", "DELETE", "chat/" + g + "/msg/" + sys.id).body, ErrBody("сообщение не найдено"));
  EXPECT_EQ(As("101", "DELETE", "chat/" + g + "/msg/" + sys.id).status, 404);
  EXPECT_EQ(As("102", "DELETE", "chat/" + g + "/msg/ffffffffff").status, 404);
  EXPECT_EQ(As("102", "POST", "chat/" + g + "/msg/" + own.id).status, 404);

  EXPECT_EQ(As("102", "DELETE", "chat/" + g + "/msg/" + own.id).body, kOKBody);
  EXPECT_EQ(As("101", "DELETE", "chat/" + g + "/msg/" + forAdmin.id).body, kOKBody)
      << "the group's administrator";
  const auto again = As("102", "DELETE", "chat/" + g + "/msg/" + own.id);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, ErrBody("сообщение не найдено"));
  EXPECT_TRUE(app->chats().Message(g, own.id)->deleted);

  const auto events = ChatEvents(*q);
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(events[0]->data,
            fmt::format(R"({{"type":"delete","chat":"{}","msg":{{"id":"{}","seq":{},"from":"",)"
                        R"("time":"0001-01-01T00:00:00Z"}},"from":"102"}})",
                        g, own.id, own.seq));
  EXPECT_THAT(events[0]->receivers, ElementsAre("101", "102", "103"));

  // In a direct chat only the author.
  const std::string d = Decoded<View>(As("101", "POST", "chat/direct", R"({"ext":"102"})")).id;
  const auto mine = Send("101", d, "x");
  EXPECT_EQ(As("102", "DELETE", "chat/" + d + "/msg/" + mine.id).status, 403);
  EXPECT_EQ(As("101", "DELETE", "chat/" + d + "/msg/" + mine.id).body, kOKBody);
}

TEST_F(Chat, GroupChanges) {
  const std::string g = Group();
  auto q = app->subscribe();
  const std::string base = "chat/" + g + "/";
  for (const auto& action : {"members", "rename", "admin"}) {
    const auto a =
        As("102", "POST", base + action, R"({"add":["100"],"name":"Моя","ext":"102","on":true})");
    EXPECT_EQ(a.status, 400) << action;
    EXPECT_EQ(a.body, ErrBody("это может только администратор группы")) << action;
  }
  EXPECT_EQ(As("101", "GET", base + "rename", R"({"name":"Новая"})").status, 405);
  EXPECT_EQ(app->chats().Get(g)->name, "Смена");
  const auto refused = ChatEvents(*q);
  EXPECT_THAT(refused, IsEmpty()) << "a refused change publishes nothing";

  EXPECT_EQ(As("101", "POST", base + "rename", R"({"name":"  "})").body, ErrBody("укажите название"));
  EXPECT_EQ(As("101", "POST", base + "rename", R"({"name":" Ночная "})").body, kOKBody);
  EXPECT_EQ(As("101", "POST", base + "members",
               R"({"add":["100","104","102"],"remove":["101","103","999"]})")
                .body,
            kOKBody);
  auto c = *app->chats().Get(g);
  EXPECT_EQ(c.name, "Ночная");
  EXPECT_THAT(c.members, ElementsAre("101", "102", "100"));
  std::vector<std::string> texts;
  for (const auto& m : app->chats().Messages(g, 0, 0)) texts.push_back(m.system);
  EXPECT_THAT(texts,
              ElementsAre("Анна создал(а) группу «Смена»", "Анна переименовал(а) группу: «Ночная»",
                          "Анна добавил(а) Администратор", "Анна удалил(а) 103"));

  // The update's receivers: the members before, then after; the removed member included.
  auto events = ChatEvents(*q);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()->data, fmt::format(R"({{"type":"update","chat":"{}","from":"101"}})", g));
  EXPECT_THAT(events.back()->receivers, ElementsAre("101", "102", "103", "101", "102", "100"));

  EXPECT_EQ(As("101", "POST", base + "admin", R"({"ext":"103","on":true})").body,
            ErrBody("нет такого участника"));
  EXPECT_EQ(As("101", "POST", base + "admin", R"({"ext":"102","on":true})").body, kOKBody);
  EXPECT_THAT(app->chats().Get(g)->admins, ElementsAre("101", "102"));
  EXPECT_EQ(As("102", "POST", base + "admin", R"({"ext":"101","on":false})").body, kOKBody);
  EXPECT_EQ(As("102", "POST", base + "admin", R"({"ext":"102","on":false})").body, kOKBody);
  EXPECT_THAT(app->chats().Get(g)->admins, ElementsAre("101"))
      << "the first member becomes the administrator";

  // Nothing that qualifies: no system message, an update all the same.
  const std::int64_t seq = app->chats().Get(g)->seq;
  ChatEvents(*q);
  EXPECT_EQ(As("101", "POST", base + "members", R"({"add":["104","102"],"remove":["101"]})").body,
            kOKBody);
  EXPECT_EQ(As("101", "POST", base + "members", "not json").body, kOKBody);
  EXPECT_EQ(app->chats().Get(g)->seq, seq);
  EXPECT_THAT(ChatEvents(*q), SizeIs(2));

  // Leaving, down to the last member: the group goes with its log and files.
  EXPECT_EQ(As("102", "POST", base + "leave").body, kOKBody);
  EXPECT_EQ(app->chats().Messages(g, 0, 1).back().system, "Павел вышел(а) из группы");
  EXPECT_EQ(As("100", "POST", base + "leave").body, kOKBody);
  ASSERT_TRUE(base::MakeDirs(app->chats().FilesDir(g)));
  ChatEvents(*q);
  const std::int64_t before = app->chats().Get(g)->seq;
  EXPECT_EQ(As("101", "POST", base + "leave").body, kOKBody);
  EXPECT_FALSE(app->chats().Get(g));
  EXPECT_FALSE(fs::exists(app->chats().logPath(g)));
  EXPECT_FALSE(fs::exists(app->chats().FilesDir(g)));
  events = ChatEvents(*q);
  ASSERT_THAT(events, SizeIs(1)) << "no system message after the last one left; seq was " << before;
  EXPECT_THAT(events[0]->data, HasSubstr(R"("type":"update")"));
  EXPECT_THAT(events[0]->receivers, ElementsAre("101"));

  const std::string d = Decoded<View>(As("101", "POST", "chat/direct", R"({"ext":"102"})")).id;
  EXPECT_EQ(As("101", "POST", "chat/" + d + "/leave").body, ErrBody("это не группа"));
}

TEST_F(Chat, ReadMarksAndEventsReachOnlyMembers) {
  const std::string g = Group();
  const std::string d = Decoded<View>(As("102", "POST", "chat/direct", R"({"ext":"103"})")).id;
  auto q = app->subscribe();
  Send("101", g, "всем");
  Send("102", d, "только 103");
  auto events = ChatEvents(*q);
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_THAT(events[0]->receivers, ElementsAre("101", "102", "103"));
  EXPECT_THAT(events[1]->receivers, ElementsAre("102", "103"));
  EXPECT_THAT(events[1]->data, HasSubstr(R"("from":"102","name":"Павел"})"))
      << "no title outside a group";

  auto l = Decoded<Listing>(As("103", "GET", "chat"));
  EXPECT_EQ(l.unread, 2);
  ASSERT_THAT(l.chats, SizeIs(2));
  EXPECT_EQ(l.chats[0].id, d) << "newest activity first";
  EXPECT_EQ(l.chats[0].name, "Павел (102)");

  EXPECT_EQ(As("103", "POST", "chat/" + g + "/read", R"({"seq":0})").body, kOKBody);
  EXPECT_EQ(As("103", "POST", "chat/" + g + "/read", "garbage").body, kOKBody)
      << "read already: no change";
  events = ChatEvents(*q);
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0]->data, fmt::format(R"({{"type":"read","chat":"{}","from":"103"}})", g));
  EXPECT_THAT(events[0]->receivers, ElementsAre("101", "102", "103"));
  EXPECT_EQ(Decoded<Listing>(As("103", "GET", "chat")).unread, 1);
  EXPECT_EQ(As("103", "GET", "chat/" + g + "/read").status, 405);
}

TEST_F(Chat, UploadsAndDownloads) {
  vault::SetActive(vault::RandomKey());
  const std::string g = Group();
  const std::string dir = app->chats().FilesDir(g).string();
  auto files = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
  };

  constexpr std::size_t kMax = 50 * 1024 * 1024;
  std::string body(kMax, 'a');
  for (std::size_t i = 0; i < body.size(); i += 4096)
    body[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto a =
      As("102", "POST",
         "chat/" + g + "/file?name=C%3A%5Cdocs%5CREPORT.PDF&text=" + urlPathEscape(" подпись ") +
             "&reply=zz",
         body);
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 200);
  const auto m = Decoded<store::ChatMsg>(a);
  ASSERT_TRUE(m.file);
  EXPECT_EQ(m.file->name, "REPORT.PDF");
  EXPECT_EQ(m.file->size, static_cast<std::int64_t>(kMax));
  EXPECT_EQ(m.file->type, "application/pdf");
  EXPECT_EQ(m.file->stored, m.id + ".pdf");
  EXPECT_EQ(m.text, "подпись");
  EXPECT_EQ(m.reply, "");
  EXPECT_THAT(files(), ElementsAre(m.id + ".pdf"));
  EXPECT_TRUE(vault::IsEncrypted(fs::path(dir) / (m.id + ".pdf")));

  auto got = As("103", "GET", "chat/" + g + "/file/" + m.id);
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == body);
  EXPECT_EQ(got.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(got.Header("Content-Disposition"), "inline; filename*=UTF-8''REPORT.PDF");
  EXPECT_EQ(got.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(got.Header("Cache-Control"), "private, max-age=86400");
  got = As("103", "HEAD", "chat/" + g + "/file/" + m.id + "?download=1");
  EXPECT_EQ(got.Header("Content-Disposition"), "attachment; filename*=UTF-8''REPORT.PDF");

  body.push_back('x');
  a = As("102", "POST", "chat/" + g + "/file?name=big.bin", body);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody("файл больше 50 МБ"));
  a = As("102", "POST", "chat/" + g + "/file/extra?name=empty.txt", "");
  EXPECT_EQ(a.body, ErrBody("файл пустой"));
  EXPECT_THAT(files(), ElementsAre(m.id + ".pdf")) << "nothing left of the failed uploads";
  EXPECT_EQ(app->chats().Get(g)->seq, 2);

  // A page that could run scripts goes as an attachment; a name without an extension has none.
  a = As("103", "POST", "chat/" + g + "/file?name=" + urlPathEscape("отчёт <1>.html"),
         "<script>1</script>");
  const auto html = Decoded<store::ChatMsg>(a);
  EXPECT_EQ(html.file->stored, html.id + ".html");
  got = As("101", "GET", "chat/" + g + "/file/" + html.id);
  EXPECT_EQ(got.Header("Content-Disposition"),
            "attachment; filename*=UTF-8''" + urlPathEscape("отчёт _1_.html"));
  const auto plain =
      Decoded<store::ChatMsg>(As("103", "POST", "chat/" + g + "/file?name=README", "text"));
  EXPECT_EQ(plain.file->stored, plain.id);
  got = As("101", "GET", "chat/" + g + "/file/" + plain.id);
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.body, "text");

  // Deleted: the file goes and cannot be fetched.
  EXPECT_EQ(As("102", "DELETE", "chat/" + g + "/msg/" + m.id).body, kOKBody);
  EXPECT_EQ(As("103", "GET", "chat/" + g + "/file/" + m.id).body, ErrBody("файл не найден"));
  EXPECT_EQ(As("103", "GET", "chat/" + g + "/file/ffffffffff").status, 404);
  const auto text = Send("101", g, "без файла");
  EXPECT_EQ(As("103", "GET", "chat/" + g + "/file/" + text.id).status, 404);
}

// An upload ends whole or not at all. A message whose line reached the log is sent, even when
// the index write after it fails: the sender has it and the members are told, and after a
// restart with nothing changed in between the next message takes the next number. A line that
// never reached the log takes the file with it.
TEST_F(Chat, AnUploadIsSentExactlyWhenItsLineReachesTheLog) {
  vault::SetActive(vault::RandomKey());
  const std::string g = Group();
  const fs::path dir = app->chats().FilesDir(g);
  auto q = app->subscribe();

  app->chats().setWriterForTesting(
      [](const fs::path&, std::string_view) -> base::Result<> { return base::Fail("нет места"); });
  auto a = As("102", "POST", "chat/" + g + "/file?name=scan.png", "png bytes");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto kept = Decoded<store::ChatMsg>(a);
  EXPECT_EQ(kept.seq, 2);
  ASSERT_TRUE(kept.file);
  EXPECT_EQ(kept.file->name, "scan.png");
  EXPECT_TRUE(fs::exists(dir / kept.file->stored));
  const auto events = ChatEvents(*q);
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_THAT(events[0]->receivers, ElementsAre("101", "102", "103"));
  EXPECT_THAT(
      events[0]->data,
      HasSubstr(fmt::format(R"("type":"msg","chat":"{}","msg":{{"id":"{}","seq":2,)", g, kept.id)));

  Restart();
  const auto next = Send("101", g, "получил");
  EXPECT_EQ(next.seq, 3);
  const auto page = Decoded<Page>(As("103", "GET", "chat/" + g));
  EXPECT_EQ(page.chat.seq, 3);
  std::vector<std::pair<std::int64_t, std::string>> listed;
  for (const auto& m : page.messages) listed.emplace_back(m.seq, m.id);
  ASSERT_THAT(listed, SizeIs(3));
  EXPECT_EQ(listed[1], std::pair(std::int64_t{2}, kept.id));
  EXPECT_EQ(listed[2], std::pair(std::int64_t{3}, next.id));
  auto got = As("103", "GET", "chat/" + g + "/file/" + kept.id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "png bytes");

  // The log cannot take the line: neither the message nor its file stays.
  store::Chats& chats = app->chats();
  fs::remove(chats.logPath(g));
  fs::create_directory(chats.logPath(g));
  a = As("102", "POST", "chat/" + g + "/file?name=lost.txt", "text");
  EXPECT_EQ(a.status, 500);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
  EXPECT_THAT(files, ElementsAre(kept.file->stored));
  EXPECT_EQ(chats.Get(g)->seq, 3);
}

// The announcements on the fake clock: each pass is waited for through the test hook.
class ChatNotices : public ChatAPI {
 protected:
  void SetUp() override {
    Options opts;
    opts.chatAnnounced = [this](std::string_view, std::string_view) { ++passes; };
    StartChat(std::move(opts));
  }
  void AwaitPasses(int n) {
    ASSERT_TRUE(testutil::Eventually([&] { return passes.load() >= n; }, 60s)) << passes.load();
    EXPECT_EQ(passes.load(), n);
  }
  std::atomic<int> passes = 0;
};

TEST_F(ChatNotices, ReadInTimeGivesNoneAndTwentySecondsGiveOne) {
  const std::string g =
      Decoded<View>(As("101", "POST", "chat/group", R"({"name":"Смена","members":["102","100"]})"))
          .id;
  auto send = [&](std::string_view text) {
    const auto a = As("101", "POST", "chat/" + g + "/send",
                      base::json::Encode(base::Map<std::string>{{"text", std::string(text)}}));
    EXPECT_EQ(a.status, 200) << a.body;
  };
  send("первое");
  // 102 reads it within the 4 s; 100 does not.
  EXPECT_EQ(As("102", "POST", "chat/" + g + "/read", "{}").body, kOKBody);
  clock.Advance(3s);
  EXPECT_EQ(passes.load(), 0);
  clock.Advance(1s);
  AwaitPasses(1);
  EXPECT_THAT(app->noticesFor("102", 0), IsEmpty());
  auto to100 = app->noticesFor("100", 0);
  ASSERT_THAT(to100, SizeIs(1));
  EXPECT_EQ(to100[0].kind, "chat");
  EXPECT_EQ(to100[0].title, "💬 Анна · Смена");
  EXPECT_EQ(to100[0].text, "первое");
  EXPECT_EQ(to100[0].chat, g);
  EXPECT_THAT(app->noticesFor("101", 0), IsEmpty()) << "not to the author";

  // Two messages 5 s apart that 102 reads neither of: one notice; the second falls inside the
  // 20 s of the first.
  clock.Advance(20s);
  send("второе");
  clock.Advance(5s);
  AwaitPasses(2);
  std::string longText;
  for (int i = 0; i < 150; ++i) longText += "ш";
  send(longText);
  clock.Advance(5s);
  AwaitPasses(3);
  const auto to102 = app->noticesFor("102", 0);
  ASSERT_THAT(to102, SizeIs(1));
  EXPECT_EQ(to102[0].text, "второе");
  // 20 s after the last notice the next one comes, cut to 140 letters.
  clock.Advance(15s);
  send(longText);
  clock.Advance(4s);
  AwaitPasses(4);
  const auto later = app->noticesFor("102", 0);
  ASSERT_THAT(later, SizeIs(2));
  EXPECT_EQ(later[1].text, longText.substr(0, 280) + "…");

  // A file without a caption; system messages are not announced.
  EXPECT_EQ(As("101", "POST", "chat/" + g + "/rename", R"({"name":"Другая"})").body, kOKBody);
  clock.Advance(25s);
  EXPECT_EQ(As("101", "POST", "chat/" + g + "/file?name=scan.png", "png").status, 200);
  clock.Advance(4s);
  AwaitPasses(5);
  const auto file = app->noticesFor("102", 0);
  ASSERT_THAT(file, SizeIs(3));
  EXPECT_EQ(file[2].text, "📎 scan.png");
  EXPECT_EQ(file[2].title, "💬 Анна · Другая");
}

// Sticky notes: the caller's own.
class Notes : public ChatAPI {
 protected:
  void SetUp() override { StartChat(); }
};

TEST_F(Notes, CreateReplaceDeleteAndLimits) {
  auto list = As("101", "GET", "notes");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]\n");

  auto created = As("101", "POST", "notes",
                    R"({"id":"0123456789","text":"позвонить","color":"#aabbcc","w":10})");
  ASSERT_EQ(created.status, 200) << created.body;
  const auto n = Decoded<store::Sticky>(created);
  EXPECT_NE(n.id, "0123456789") << "a body's id is ignored on create";
  EXPECT_EQ(n.text, "позвонить");
  EXPECT_EQ(n.w, 140);
  // More than one segment creates too.
  const auto extra = Decoded<store::Sticky>(As("101", "PUT", "notes/a/b", R"({"text":"ещё"})"));
  EXPECT_NE(extra.id, n.id);

  auto replaced = As("101", "PUT", "notes/" + n.id, R"({"text":"перезвонить","color":"red"})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(Decoded<store::Sticky>(replaced).text, "перезвонить");
  EXPECT_EQ(Decoded<store::Sticky>(replaced).color, "#fff3a3");
  EXPECT_EQ(As("101", "POST", "notes/ffffffffff", "{}").body, ErrBody("заметка не найдена"));
  EXPECT_THAT(As("101", "POST", "notes", "{").body, HasSubstr("неверные данные"));
  EXPECT_THAT(As("102", "GET", "notes").body, "[]\n") << "another's notes are not seen";

  EXPECT_EQ(As("101", "DELETE", "notes/" + n.id).body, kOKBody);
  EXPECT_EQ(As("101", "DELETE", "notes/" + n.id).body, kOKBody) << "an unknown id is no error";
  EXPECT_EQ(Decoded<base::List<store::Sticky>>(As("101", "GET", "notes")).size(), 1u);
  EXPECT_EQ(As("101", "GET", "notes/" + extra.id).body, ErrBody("нет такого действия"));
  EXPECT_EQ(As("101", "DELETE", "notes").status, 404);

  for (int i = 1; i < 300; ++i) ASSERT_TRUE(app->stickies().Save("101", store::Sticky{}));
  const auto over = As("101", "POST", "notes", R"({"text":"301"})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, ErrBody("слишком много заметок"));

  // An owner that cannot name a file.
  EXPECT_EQ(As("../x", "GET", "notes").status, 500);
  EXPECT_EQ(As("../x", "GET", "notes").body, ErrBody("неверный номер"));
  EXPECT_EQ(As("../x", "POST", "notes", "{}").status, 400);
  EXPECT_EQ(As("../x", "DELETE", "notes/1").body, ErrBody("неверный номер"));
}

}  // namespace
}  // namespace orbalt::app
