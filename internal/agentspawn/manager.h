// The session manager: the single owner of every running agent session.
// Each session is one agent program in its own pseudo terminal, keyed by a
// session key (a conversation id in decimal, or an agent id).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentspawn/command.h"
#include "internal/agentspawn/errors.h"
#include "internal/agentspawn/giay.h"
#include "internal/agentspawn/recipes.h"
#include "internal/agentspawn/records.h"
#include "internal/agentspawn/runrecords.h"
#include "internal/agentspawn/session.h"
#include "internal/base/result.h"

namespace juv::rodivaz {
class Session;
}

namespace juv::agentspawn {

// The text of a back-off refusal.
std::string LoiLuiNhip(const LuiNhipInfo& info);
// The yellow terminal notice of a back-off.
std::string ThongBaoLuiNhip(const LuiNhipInfo& info, int minutes);

// The pause of each back-off level.
inline constexpr std::chrono::seconds LichLuiNhip[] = {std::chrono::seconds(15),  std::chrono::seconds(30),
                                                       std::chrono::seconds(60),  std::chrono::seconds(120),
                                                       std::chrono::seconds(300), std::chrono::seconds(600)};

class Manager {
 public:
  using SysTime = std::chrono::system_clock::time_point;

  // Per-agent behaviour comes from the recipes; none: the null object.
  explicit Manager(std::shared_ptr<AgentRecipes> recipes = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- set once at start-up, before the first session ---
  // Replaces the recipes (nullptr: the null object); tests put a double here.
  void SetRecipes(std::shared_ptr<AgentRecipes> recipes);
  // The recipes in use, kept alive by the pointer while a caller uses them.
  std::shared_ptr<AgentRecipes> Recipes() const;
  void SetStopURL(std::string url);
  void SetHostURL(std::string url);
  // Picks (flow, source) for a new session.
  void SetManHinhResolver(std::function<std::pair<std::string, std::string>()> chooser);
  void SetOnClose(std::function<void(const std::string& key)> fn);
  void SetOnCloseEx(std::function<void(const std::string& key, const SessionEnd& end)> fn);
  void SetOnInput(std::function<void(const std::string& key)> fn);
  void SetOnSpawnFail(std::function<void(const SpawnFailure& f)> fn);
  void SetOnSessionEnd(std::function<void(const SessionEnd& end)> fn);
  void SetOnLuiNhip(std::function<void(const LuiNhipInfo& info)> fn);
  void SetOnKhoe(std::function<void(const std::string& key)> fn);
  void SetTruocCatDBOpencode(std::function<void()> fn);
  // Healthy delay (0 or less: 90 s) and the back-off clock (unset: system clock).
  void SetKhoeSau(std::chrono::milliseconds d);
  void SetClock(std::function<SysTime()> now);
  // Ends what a previous host left according to the run records at path, then
  // keeps this host's records there (empty: none kept).
  void TakeOverRunRecords(const std::string& path);

  // --- starts and stops ---
  Status Start(const std::string& cwd, const std::string& sessionID, const Record& rec);
  // Returns once the program runs; its end is reported through the callbacks.
  Status StartCmd(const std::string& key, const std::string& name, const std::string& agentID, Cmd cmd);
  // A WebAssembly agent's virtual terminal as the session of key: pid 0, no
  // process, no back-off; ErrAlreadyRunning while one runs or starts.
  Status StartAo(const std::string& key, const std::string& name, const std::string& agentID,
                 std::shared_ptr<PtySession> vt);
  // Ends the session's whole tree and closes it. ErrNotRunning when absent or
  // already stopping; ErrConSong (with the pid) when the tree outlives 5 s.
  Status Stop(const std::string& key);
  // Stops every session, all at once: each tree has its grace at the same time.
  void StopAll();
  // Refuses new starts, ends every session and waits for every task, the end
  // callbacks included, so the parts those callbacks reach can go next.
  // Idempotent; the destructor does it too.
  void Shutdown();
  // Runs fn in the background under the crash guard, among the tasks the
  // shutdown waits for (work that belongs to the sessions, e.g. choosing
  // their screen flow).
  void Go(const std::string& where, std::function<void()> fn) { chay(where, std::move(fn)); }
  bool DungTheoLenh(const std::string& key);
  // Waits until the process is gone, checking every 120 ms; true when gone.
  static bool ChoThoatHan(const platform::ProcID& p, std::chrono::milliseconds limit);

  // The conversation passes of the sessions (JUV_CONV_KEY).
  SoGiay& Giay() { return giay_; }

  // --- queries ---
  std::vector<std::string> RunningIDs();
  std::pair<int, bool> PID(const std::string& key);
  bool IsRunning(const std::string& key);
  std::pair<uint64_t, bool> OutBytes(const std::string& key);
  std::optional<SpawnFailure> LastFailure();
  // Environment of a run of the same conversation outside a terminal.
  std::vector<std::string> EnvPhien(const std::string& key, const std::string& pass);
  std::string agentCuaPhien(const std::string& key);

  // --- output and viewers ---
  struct Viewer {
    std::string snapshot;                // scroll region + output ring
    std::shared_ptr<ViewerQueue> queue;  // every later chunk, exactly once
    std::function<void()> detach;        // removes the viewer; does not close the queue
  };
  Result<Viewer> Attach(const std::string& key);
  std::string SnapshotSerialize(const std::string& key);
  // A plain cell picture of the in-process emulator (text and width only,
  // no history, seq 0); nullopt without the session or its emulator.
  std::optional<gotmux::Snapshot> KhungChuTron(const std::string& key);
  // Host-made text drawn into the session's emulator only, never sent to the
  // program nor to raw viewers; counted as output.
  void ChenChuHost(const std::string& key, std::string_view bytes);
  std::string ScreenTail(const std::string& key, size_t n);
  // Time of the last read from the terminal; the epoch when none.
  SysTime LastOutput(const std::string& key);

  // --- input ---
  Status WriteInput(const std::string& key, std::string_view bytes);
  // The part of bytes (a keystroke's, without Enter) that goes in without
  // waiting for the terminal or for another writer: the count written, 0
  // when it would wait. What is left must go through WriteInput, in order.
  Result<size_t> TryWriteInput(const std::string& key, std::string_view bytes);
  Status SendPrompt(const std::string& key, const std::string& text);
  Status SendPromptAgent(const std::string& key, const std::string& agentID, const std::string& text);
  Status SendKeyName(const std::string& key, const std::string& name);
  Status PasteText(const std::string& key, const std::string& text);
  // (bracketed paste on, application cursor keys on).
  std::pair<bool, bool> CheDo(const std::string& key);

  // --- size and screens ---
  Status ResizeTu(const std::string& key, const std::string& source, uint16_t cols, uint16_t rows);
  Status Resize(const std::string& key, uint16_t cols, uint16_t rows);
  std::pair<uint16_t, uint16_t> Size(const std::string& key);
  std::string ManHinh(const std::string& key);
  std::string LyDoTerm(const std::string& key);
  bool EmuBat(const std::string& key);
  struct EmuMan {
    std::vector<std::string> viewport, lichSu;
    int cx = 0, cy = 0;
    bool alt = false;
  };
  std::optional<EmuMan> EmuDocMan(const std::string& key);
  std::shared_ptr<CellScreen> GotmuxScreen(const std::string& key);
  // The frame view's session over the cell screen and the Node terminal,
  // made when needed and made again when its Node terminal broke.
  Result<std::shared_ptr<rodivaz::Session>> RodivazStart(const std::string& key);
  void RodivazStop(const std::string& key);
  // A number that grows whenever the screen may have changed: the cell
  // screen's counter, else the bytes written out.
  uint64_t DoiSeq(const std::string& key);
  // DoiSeq of a session with a screen kind (ManHinh not empty), in one
  // lookup; nullopt otherwise.
  std::optional<uint64_t> DoiSeqCoMan(const std::string& key);
  // The text view of the session's screen, whichever engine it has; a
  // "term" session without an emulator gives Mode "term" and an error.
  std::pair<manhinh::ScreenText, Status> ManHinhChu(const std::string& key, int history);
  // The cell screen's whole text and size; nullopt without a cell screen.
  struct ChuCell {
    std::string text;
    int cols = 0, rows = 0;
  };
  std::optional<ChuCell> ChuMan(const std::string& key);
  // The "gom" flow's replay of recent output into the Node terminal.
  void xvPhatLai(const std::shared_ptr<Session>& s);
  // Fall-back of a "gom" session whose Node terminal died to "term".
  void roiTerm(const std::shared_ptr<Session>& s);
  // Forced redraw: a shrink and a return to the stored size, pause apart.
  void epVeLai(const std::shared_ptr<Session>& s, std::chrono::milliseconds pause, const std::string& reason);

  // --- back-off ---
  void DatLaiLuiNhip(const std::string& key);
  // The refusal that applies now, as the info an ErrLuiNhip carries.
  std::optional<LuiNhipInfo> LuiNhipCuaConv(const std::string& key);
  bool luiNhipApDung(const std::string& agentID);
  std::string tenLuiNhip(const std::string& agentID);
  // Records an early death; true when a pause began or grew.
  std::pair<LuiNhipInfo, bool> ghiChetSom(const SessionEnd& end, bool binMat);
  SessionEnd dungSessionEnd(const std::string& key, const std::string& agentID, const Cmd* cmd,
                            std::chrono::milliseconds life, bool byUser, const WaitResult& werr,
                            const std::string& tail, bool lui);

  // Host-made text into a session's screen, never to the program.
  void chenThongBao(const std::shared_ptr<Session>& s, const std::string& text);
  std::shared_ptr<Session> phien(const std::string& key);

 private:
  struct luiNhipTrangThai {
    std::vector<SysTime> chet;
    int tong = 0;
    SysTime batDau{};
    int muc = -1;
    SysTime denLuc{};
    LuiNhipInfo cuoi;
    bool coCuoi = false;
  };
  struct ChoArgs;

  // A key held while its session starts: given back when the start ends
  // without publishing the session (a recipe that throws included).
  struct KhoaKhoiDong {
    Manager* m;
    std::string key;
    bool xong = false;  // the session is published; the key left `starting` with it
    ~KhoaKhoiDong();
  };
  // The steps every start shares: claim the key (refused while a session of
  // it runs or starts), pick the screen flow, build the session's screen,
  // publish the session (false when a shutdown began meanwhile).
  Status giuKhoa(const std::string& key);
  std::string chonFlow(const std::string& key, std::string_view note);
  void dungManHinh(const std::shared_ptr<Session>& s, const std::string& flow);
  bool congBo(const std::shared_ptr<Session>& s, KhoaKhoiDong& khoa, platform::ProcID proc);
  Status startCmd(const std::string& key, const std::string& name, const std::string& agentID, Cmd cmd, bool lui);
  void choKetThuc(std::shared_ptr<ChoArgs> a);
  void choKetThucAo(const std::shared_ptr<Session>& s);
  void closeSession(const std::string& key, const std::shared_ptr<Session>& s);
  void recordFail(SpawnFailure f);
  std::string LyDoThoatSom(std::chrono::milliseconds life, const WaitResult& werr, const SpawnFailure& f);
  void xuLyKetThuc(const std::shared_ptr<Session>& s, const SessionEnd& end);
  void henGioKhoe(const std::string& key, const std::string& agentID, const std::shared_ptr<Session>& s);
  Status kiemLuiNhip(const std::string& key, const std::string& agentID);
  SysTime bayGio();
  // Starts a background task under the crash guard ("agentspawn/" + where);
  // the destructor waits for every task started so.
  void chay(const std::string& where, std::function<void()> fn);
  // Sleeps d; false when the manager is being destroyed.
  bool ngu(std::chrono::milliseconds d);

  // Output pipeline.
  void readLoop(const std::shared_ptr<Session>& s);
  void docPTY(const std::shared_ptr<Session>& s, const std::shared_ptr<ChunkQueue>& q);
  void flush(const std::shared_ptr<Session>& s, std::string& batch);
  // Under the session lock: gives the emulator its feed, whose task the
  // caller starts with chayNapEmu once the lock is released.
  std::shared_ptr<EmuFeed> napEmuLocked(const std::shared_ptr<Session>& s);
  void chayNapEmu(const std::shared_ptr<Session>& s, const std::shared_ptr<EmuFeed>& nap);
  void broadcastLocked(Session& s, const std::shared_ptr<const std::string>& chunk);
  void broadcastClosed(Session& s);

  // Size.
  Status datCoKhoaXong(Session& s, uint16_t cols, uint16_t rows, bool store, std::shared_ptr<Signal> done);
  Status datCoThuTuCho(Session& s, uint16_t cols, uint16_t rows, std::shared_ptr<Signal> done);

  // Input.
  Status ghiChiaKhuc(const std::string& key, const std::string& text);
  Status sendPromptChung(const std::string& key, const std::string& text);
  Status sendPromptCursor(const std::string& key, const std::string& text);
  Status sendPromptPi(const std::string& key, const std::string& text);
  bool laPiPhien(const std::string& key);
  void submitEnter(const std::string& key, const std::string& text);
  void submitEnterCodex(const std::string& key, bool claude);
  std::string boc2004(const std::string& key, const std::string& text);
  void choYen(const std::string& key, std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::set<std::string> starting;
  std::map<std::string, platform::ProcID> pidCuoi;
  std::function<void(const std::string&)> onClose;
  std::function<void(const std::string&, const SessionEnd&)> onCloseEx;
  std::function<void(const std::string&)> onInput;
  std::function<void(const SpawnFailure&)> onSpawnFail;
  std::function<void(const SessionEnd&)> onSessionEnd;
  std::function<void(const LuiNhipInfo&)> onLuiNhip;
  std::function<void(const std::string&)> onKhoe;
  std::function<void()> truocCatDB;
  std::function<std::pair<std::string, std::string>()> chonManHinh;
  std::string stopURL;
  std::string hostURL;
  std::chrono::milliseconds khoeSau{0};
  std::map<std::string, luiNhipTrangThai> lui;
  std::function<SysTime()> now;
  std::set<std::string> daChua;
  std::set<std::string> dungTheoKey;

  std::mutex failMu;
  std::optional<SpawnFailure> lastFail;

  std::atomic<std::shared_ptr<AgentRecipes>> recipes_;
  RunRecords runRecords_;

  // The passes of this host's sessions; one loaded from the file counts only
  // while its session runs.
  SoGiay giay_{[this](const std::string& key) { return IsRunning(key); }};

  struct Tasks;
  std::shared_ptr<Tasks> tasks_;
};

// Input normalised for a paste: CR LF and LF become CR, every paste-end
// marker removed (repeatedly), so pasted text can never type keys.
std::string chuanChuDan(const std::string& text);
// The agent looks busy: "esc to interrupt" or "working" at the end of the screen.
bool dangChay(std::string_view screen);
// The paste delay and the message tail used by the Enter tasks.
std::chrono::milliseconds choDan(const std::string& text);
std::string duoiTin(const std::string& text);
// The last scroll-region sequence (ESC [ digits/semicolons r) in the bytes.
std::optional<std::string> vungCuonCuoi(std::string_view bytes);
// The session's emulator once it has read the output flushed so far (waited
// for at most a second); nullptr without one.
std::shared_ptr<EmuScreen> emuDaDoc(Session& s);
// The port of a URL's host part, or "" (e.g. "http://127.0.0.1:8080/x" → "8080").
std::string PortCuaURL(const std::string& url);
// Output part of a failure report.
std::string ghiDauRa(const std::string& output, size_t size);

}  // namespace juv::agentspawn
