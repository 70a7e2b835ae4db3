#include "console/usaGeneral.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <limits>

#include "console/uConsoleCommon.h"
#include "console/uConsoleContext.h"
#include "console/uDNSTest.h"

namespace qv::console {

namespace {

constexpr int kIntMin = std::numeric_limits<int>::min();
constexpr int kIntMax = std::numeric_limits<int>::max();

QLineEdit* NewEdit(const QString& name, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  return e;
}

QComboBox* NewList(const QString& name, QWidget* parent) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  c->setMinimumWidth(180);
  return c;
}

// One labelled row of a grid: caption, field, unit text.
void Row(QGridLayout* g, const QString& caption, QWidget* field, const QString& unit = {}) {
  const int r = g->rowCount();
  g->addWidget(NewLabel(caption), r, 0);
  g->addWidget(field, r, 1);
  if (!unit.isEmpty()) g->addWidget(NewLabel(unit), r, 2);
}

QGridLayout* NewGrid(QWidget* owner) {
  auto* g = new QGridLayout(owner);
  g->setColumnStretch(3, 1);
  return g;
}

// The entry of an IP list as the member it stands for.
std::string AddressOf(const QComboBox* c) {
  if (c->currentIndex() <= 0) return "0.0.0.0";
  return S(c->currentText());
}

}  // namespace

TfsaGeneral::TfsaGeneral(TConsoleContext& ctx, TfDNSTest* dnsTest, QWidget* parent)
    : TSettingsPage(ctx, QStringLiteral("服务器常规设置"), parent), dnsTest_(dnsTest) {
  setObjectName(QStringLiteral("TfsaGeneral"));
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("pcGeneral"));
  Body()->addWidget(tabs_, 1);

  // ---- 缺省域及IP地址
  auto* tab = new QWidget;
  auto* v = new QVBoxLayout(tab);
  {
    auto* top = new QGridLayout;
    cbDefaultDomainName = NewList(QStringLiteral("cbDefaultDomainName"), tab);
    top->setColumnStretch(2, 1);
    Row(top, QStringLiteral("缺省域域名"), cbDefaultDomainName);
    v->addLayout(top);
    auto* smtp = new QGroupBox(QStringLiteral("SMTP服务"), tab);
    auto* g = NewGrid(smtp);
    cbSMTPIP = NewList(QStringLiteral("cbSMTPIP"), smtp);
    edSMTPPort = NewSpin(QStringLiteral("edSMTPPort"), kIntMin, kIntMax, smtp);
    edSMTPTimeout = NewSpin(QStringLiteral("edSMTPTimeout"), kIntMin, kIntMax, smtp);
    edSMTPMaxConnectionNum = NewSpin(QStringLiteral("edSMTPMaxConnectionNum"), kIntMin, kIntMax, smtp);
    ckUseESMTPAuthentication =
        NewCheck(QStringLiteral("ckUseESMTPAuthentication"), QStringLiteral("强制使用ESMTP验证用户身份"), smtp);
    Row(g, QStringLiteral("IP地址"), cbSMTPIP);
    Row(g, QStringLiteral("端口"), edSMTPPort);
    Row(g, QStringLiteral("超时"), edSMTPTimeout, QStringLiteral("秒"));
    Row(g, QStringLiteral("最大连接数"), edSMTPMaxConnectionNum);
    g->addWidget(ckUseESMTPAuthentication, g->rowCount(), 0, 1, 3);
    v->addWidget(smtp);
    auto* pop3 = new QGroupBox(QStringLiteral("POP3服务"), tab);
    g = NewGrid(pop3);
    cbPOP3IP = NewList(QStringLiteral("cbPOP3IP"), pop3);
    edPOP3Port = NewSpin(QStringLiteral("edPOP3Port"), kIntMin, kIntMax, pop3);
    edPOP3Timeout = NewSpin(QStringLiteral("edPOP3Timeout"), kIntMin, kIntMax, pop3);
    edPOP3MaxConnectionNum = NewSpin(QStringLiteral("edPOP3MaxConnectionNum"), kIntMin, kIntMax, pop3);
    Row(g, QStringLiteral("IP地址"), cbPOP3IP);
    Row(g, QStringLiteral("端口"), edPOP3Port);
    Row(g, QStringLiteral("超时"), edPOP3Timeout, QStringLiteral("秒"));
    Row(g, QStringLiteral("最大连接数"), edPOP3MaxConnectionNum);
    v->addWidget(pop3);
    v->addStretch(1);
  }
  tabs_->addTab(tab, QStringLiteral("缺省域及IP地址"));

  // ---- DNS设置
  tab = new QWidget;
  v = new QVBoxLayout(tab);
  {
    auto* box = new QGroupBox(QStringLiteral("DNS服务器"), tab);
    auto* g = NewGrid(box);
    ckUseSystemDNS = NewCheck(QStringLiteral("ckUseSystemDNS"), QStringLiteral("使用系统DNS"), box);
    auto* test0 = new QPushButton(QStringLiteral("Test system DNS"), box);
    test0->setObjectName(QStringLiteral("bnDNSTest0"));
    g->addWidget(ckUseSystemDNS, 0, 0, 1, 2);
    g->addWidget(test0, 0, 2);
    edPrimaryDNS = NewEdit(QStringLiteral("edPrimaryDNS"), box);
    edSecondDNS = NewEdit(QStringLiteral("edSecondDNS"), box);
    auto* test1 = new QPushButton(QStringLiteral("Test DNS"), box);
    test1->setObjectName(QStringLiteral("bnDNSTest1"));
    auto* test2 = new QPushButton(QStringLiteral("Test DNS"), box);
    test2->setObjectName(QStringLiteral("bnDNSTest2"));
    g->addWidget(NewLabel(QStringLiteral("首选DNS用户")), 1, 0);
    g->addWidget(edPrimaryDNS, 1, 1);
    g->addWidget(test1, 1, 2);
    g->addWidget(NewLabel(QStringLiteral("备用 DNS 服务器")), 2, 0);
    g->addWidget(edSecondDNS, 2, 1);
    g->addWidget(test2, 2, 2);
    edDNSTimeout = NewSpin(QStringLiteral("edDNSTimeout"), kIntMin, kIntMax, box);
    g->addWidget(NewLabel(QStringLiteral("DNS 服务器超时")), 3, 0);
    g->addWidget(edDNSTimeout, 3, 1);
    g->addWidget(NewLabel(QStringLiteral("秒")), 3, 2);
    v->addWidget(box);
    ckUseARecord =
        NewCheck(QStringLiteral("ckUseARecord"), QStringLiteral("如果没有找到 MX 记录, 则使用 A 记录"), tab);
    ckSendToNextHost =
        NewCheck(QStringLiteral("ckSendToNextHost"), QStringLiteral("如果连接失败, 则发送邮件到下一主机"), tab);
    v->addWidget(ckUseARecord);
    v->addWidget(ckSendToNextHost);
    v->addStretch(1);
    // "Test system DNS": the console knows no system DNS server of its own;
    // it tests the primary server with the page's time-out.
    connect(test0, &QPushButton::clicked, this, [this] { RunDnsTest(edPrimaryDNS->text()); });
    connect(test1, &QPushButton::clicked, this, [this] { RunDnsTest(edPrimaryDNS->text()); });
    connect(test2, &QPushButton::clicked, this, [this] { RunDnsTest(edSecondDNS->text()); });
  }
  tabs_->addTab(tab, QStringLiteral("DNS设置"));

  // ---- 病毒扫描 (hidden when the page is shown; still filled and saved)
  virusTab_ = new QWidget;
  v = new QVBoxLayout(virusTab_);
  {
    auto* box = new QGroupBox(QStringLiteral("病毒扫描"), virusTab_);
    auto* bv = new QVBoxLayout(box);
    ckAllowScanVirus = NewCheck(QStringLiteral("ckAllowScanVirus"), QStringLiteral("允许病毒扫描"), box);
    edAntiVirusApplication = NewEdit(QStringLiteral("edAntiVirusApplication"), box);
    ckAntiVirus_FileDeletedChecking =
        NewCheck(QStringLiteral("ckAntiVirus_FileDeletedChecking"), QStringLiteral("文件删除检查"), box);
    bv->addWidget(ckAllowScanVirus);
    bv->addWidget(NewLabel(QStringLiteral("病毒扫描应用程序命令行")));
    bv->addWidget(edAntiVirusApplication);
    bv->addWidget(ckAntiVirus_FileDeletedChecking);
    v->addWidget(box);
    v->addStretch(1);
  }
  tabs_->addTab(virusTab_, QStringLiteral("病毒扫描"));

  // ---- 安全
  tab = new QWidget;
  v = new QVBoxLayout(tab);
  {
    ckUseVerifyCode = NewCheck(QStringLiteral("ckUseVerifyCode"), QStringLiteral("Web 登录时使用登录检验码"), tab);
    v->addWidget(ckUseVerifyCode);
    auto* g = new QGridLayout;
    g->setColumnStretch(3, 1);
    edIdleTimeout = NewSpin(QStringLiteral("edIdleTimeout"), kIntMin, kIntMax, tab);
    edMaxRecipientsNum = NewSpin(QStringLiteral("edMaxRecipientsNum"), kIntMin, kIntMax, tab);
    Row(g, QStringLiteral("用户登录空闲超时"), edIdleTimeout, QStringLiteral("分钟"));
    Row(g, QStringLiteral("单份邮件最大收件人数"), edMaxRecipientsNum);
    v->addLayout(g);
    auto* box = new QGroupBox(QStringLiteral("邮件大小限制"), tab);
    g = NewGrid(box);
    edMessageMaxSize = NewSpin(QStringLiteral("edMessageMaxSize"), -kMaxMB, kMaxMB, box);
    edSingleAttachmentMaxSize = NewSpin(QStringLiteral("edSingleAttachmentMaxSize"), -kMaxMB, kMaxMB, box);
    edTotalAttachmentsMaxSize = NewSpin(QStringLiteral("edTotalAttachmentsMaxSize"), -kMaxMB, kMaxMB, box);
    Row(g, QStringLiteral("不接收超过"), edMessageMaxSize, QStringLiteral("MB 的邮件(1~100MB)"));
    Row(g, QStringLiteral("外发邮件的单个附件最"), edSingleAttachmentMaxSize, QStringLiteral("MB (1~30MB)"));
    Row(g, QStringLiteral("外发邮件的单封邮件中所有附件合计最大"), edTotalAttachmentsMaxSize,
        QStringLiteral("MB (1~30MB)"));
    v->addWidget(box);
    v->addStretch(1);
  }
  tabs_->addTab(tab, QStringLiteral("安全"));

  // ---- 外部POP3
  tab = new QWidget;
  v = new QVBoxLayout(tab);
  {
    auto block = [&](const QString& check, const QString& caption, const QString& prefix, QCheckBox*& ck,
                     QSpinBox*& num, QSpinBox*& timeout, QSpinBox*& interval) {
      ck = NewCheck(check, caption, tab);
      v->addWidget(ck);
      auto* g = new QGridLayout;
      g->setColumnStretch(3, 1);
      g->setContentsMargins(20, 0, 0, 0);
      num = NewSpin(QStringLiteral("ed%1OutPOP3MaxConnectionNum").arg(prefix), kIntMin, kIntMax, tab);
      num->setToolTip(QStringLiteral("1~200"));
      timeout = NewSpin(QStringLiteral("ed%1OutPOP3ConnectionTimeout").arg(prefix), kIntMin, kIntMax, tab);
      timeout->setToolTip(QStringLiteral("5~300"));
      interval = NewSpin(QStringLiteral("ed%1OutPOP3Interval").arg(prefix), -kMaxMinutes, kMaxMinutes, tab);
      interval->setToolTip(QStringLiteral("2~1440"));
      Row(g, QStringLiteral("并发连接数"), num);
      Row(g, QStringLiteral("连接超时"), timeout, QStringLiteral("秒"));
      Row(g, QStringLiteral("处理周期"), interval, QStringLiteral("分钟"));
      v->addLayout(g);
    };
    block(QStringLiteral("ckAllowDomainOutPOP3"), QStringLiteral("允许域外部POP3"), QStringLiteral("Domain"),
          ckAllowDomainOutPOP3, edDomainOutPOP3MaxConnectionNum, edDomainOutPOP3ConnectionTimeout,
          edDomainOutPOP3Interval);
    block(QStringLiteral("ckAllowUserOutPOP3"), QStringLiteral("允许用户外部POP3"), QStringLiteral("User"),
          ckAllowUserOutPOP3, edUserOutPOP3MaxConnectionNum, edUserOutPOP3ConnectionTimeout,
          edUserOutPOP3Interval);
    v->addStretch(1);
  }
  tabs_->addTab(tab, QStringLiteral("外部POP3"));

  // ---- 备份
  tab = new QWidget;
  v = new QVBoxLayout(tab);
  ckAllowArchive = NewCheck(QStringLiteral("ckAllowArchive"), QStringLiteral("允许备份邮件"), tab);
  mArchiveTo = NewMemo(QStringLiteral("mArchiveTo"), tab);
  v->addWidget(ckAllowArchive);
  v->addWidget(NewLabel(QStringLiteral("所有经过本服务器的邮件都复制一份到以下邮箱")));
  v->addWidget(mArchiveTo, 1);
  tabs_->addTab(tab, QStringLiteral("备份"));

  // ---- 其它
  tab = new QWidget;
  v = new QVBoxLayout(tab);
  {
    auto* box = new QGroupBox(QStringLiteral("服务器管理员"), tab);
    auto* bv = new QVBoxLayout(box);
    bv->addWidget(NewLabel(QStringLiteral("以下用户是本服务器的“服务器管理员”:")));
    mServerAdmin = NewMemo(QStringLiteral("mServerAdmin"), box);
    bv->addWidget(mServerAdmin, 1);
    auto* note = NewLabel(QStringLiteral(
        "(每行一个人, 以<用户名>@<域名>的格式, 用户必须是本服务器中存在的用户; 缺省域的“域管理员”总是“服务器管理员”, "
        "“服务器管理员”总是所有域的“域管理员”)"));
    note->setWordWrap(true);
    bv->addWidget(note);
    v->addWidget(box, 1);
    auto* po = new QGroupBox(QStringLiteral("电子邮局信息设置"), tab);
    auto* g = new QGridLayout(po);
    edPostofficeName = NewEdit(QStringLiteral("edPostofficeName"), po);
    edPostofficeAdministratorName = NewEdit(QStringLiteral("edPostofficeAdministratorName"), po);
    edPostofficeAdministratorEmail = NewEdit(QStringLiteral("edPostofficeAdministratorEmail"), po);
    edLoginURL = NewEdit(QStringLiteral("edLoginURL"), po);
    Row(g, QStringLiteral("邮局名称"), edPostofficeName);
    Row(g, QStringLiteral("邮局管理员姓名"), edPostofficeAdministratorName);
    Row(g, QStringLiteral("邮局管理员邮件地址"), edPostofficeAdministratorEmail);
    Row(g, QStringLiteral("登录页面URL"), edLoginURL);
    v->addWidget(po);
  }
  tabs_->addTab(tab, QStringLiteral("其它"));

  // ---- 信任的IP地址
  tab = new QWidget;
  v = new QVBoxLayout(tab);
  mTrustIPAddresses = NewMemo(QStringLiteral("mTrustIPAddresses"), tab);
  v->addWidget(mTrustIPAddresses, 1);
  auto* tip = NewLabel(QStringLiteral(
      "SMTP服务信任以上IP地址,上述IP地址连接SMTP服务,可以不经ESMTP认证即可发送邮件以上列表中每行一个IP地址,"
      "可以使用通配符*"));
  tip->setWordWrap(true);
  v->addWidget(tip);
  tabs_->addTab(tab, QStringLiteral("信任的IP地址"));

  AddSaveRow();

  for (QComboBox* c : {cbDefaultDomainName, cbSMTPIP, cbPOP3IP}) Watch(c);
  for (QSpinBox* s : {edSMTPPort, edSMTPTimeout, edSMTPMaxConnectionNum, edPOP3Port, edPOP3Timeout,
                      edPOP3MaxConnectionNum, edDNSTimeout, edIdleTimeout, edMaxRecipientsNum, edMessageMaxSize,
                      edSingleAttachmentMaxSize, edTotalAttachmentsMaxSize, edDomainOutPOP3MaxConnectionNum,
                      edDomainOutPOP3ConnectionTimeout, edDomainOutPOP3Interval, edUserOutPOP3MaxConnectionNum,
                      edUserOutPOP3ConnectionTimeout, edUserOutPOP3Interval})
    Watch(s);
  for (QCheckBox* c : {ckUseESMTPAuthentication, ckUseSystemDNS, ckUseARecord, ckSendToNextHost, ckAllowScanVirus,
                       ckAntiVirus_FileDeletedChecking, ckUseVerifyCode, ckAllowDomainOutPOP3, ckAllowUserOutPOP3,
                       ckAllowArchive})
    Watch(c);
  for (QLineEdit* e : {edPrimaryDNS, edSecondDNS, edAntiVirusApplication, edPostofficeName,
                       edPostofficeAdministratorName, edPostofficeAdministratorEmail, edLoginURL})
    Watch(e);
  for (QPlainTextEdit* m : {mArchiveTo, mServerAdmin, mTrustIPAddresses}) Watch(m);
  for (QCheckBox* c : {ckUseSystemDNS, ckAllowDomainOutPOP3, ckAllowUserOutPOP3})
    connect(c, &QCheckBox::toggled, this, [this] { UpdateGroups(); });
  UpdateGroups();
}

void TfsaGeneral::UpdateGroups() {
  const bool own = !ckUseSystemDNS->isChecked();
  edPrimaryDNS->setEnabled(own);
  edSecondDNS->setEnabled(own);
  for (QWidget* w : {static_cast<QWidget*>(edDomainOutPOP3MaxConnectionNum), static_cast<QWidget*>(edDomainOutPOP3ConnectionTimeout),
                     static_cast<QWidget*>(edDomainOutPOP3Interval)})
    w->setEnabled(ckAllowDomainOutPOP3->isChecked());
  for (QWidget* w : {static_cast<QWidget*>(edUserOutPOP3MaxConnectionNum), static_cast<QWidget*>(edUserOutPOP3ConnectionTimeout),
                     static_cast<QWidget*>(edUserOutPOP3Interval)})
    w->setEnabled(ckAllowUserOutPOP3->isChecked());
}

void TfsaGeneral::RunDnsTest(const QString& server) {
  if (dnsTest_) dnsTest_->Run(server, edDNSTimeout->value());
}

void TfsaGeneral::Load() {
  TServer& s = *ctx_.server;
  s.GetInfo();
  tabs_->setTabVisible(tabs_->indexOf(virusTab_), false);

  cbDefaultDomainName->clear();
  const auto domains = MakeRef<TDomains>();
  for (std::int32_t i = 0; i < domains->get_Count(); ++i) cbDefaultDomainName->addItem(Q(domains->get_Item(i)->get_DomainName()));
  cbDefaultDomainName->setCurrentIndex(cbDefaultDomainName->findText(Q(s.get_DefaultDomainName()), Qt::MatchFixedString | Qt::MatchCaseSensitive));

  const QStringList ips = MemberToLines(s.LocalIPs().AsString()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  auto fillIPs = [&](QComboBox* c, const std::string& member) {
    c->clear();
    c->addItem(AllAddressesText());
    c->addItems(ips);
    const int at = ips.indexOf(Q(member));
    c->setCurrentIndex(at < 0 ? 0 : at + 1);
  };
  fillIPs(cbSMTPIP, s.get_SMTP_BindAddress());
  edSMTPPort->setValue(s.get_SMTP_Port());
  edSMTPTimeout->setValue(s.get_SMTPServiceTimeout());
  edSMTPMaxConnectionNum->setValue(s.get_SMTP_MaxConnectionNum());
  ckUseESMTPAuthentication->setChecked(s.get_UseESMTPAuthentication());
  fillIPs(cbPOP3IP, s.get_POP3_BindAddress());
  edPOP3Port->setValue(s.get_POP3_Port());
  edPOP3Timeout->setValue(s.get_POP3ServiceTimeout());
  edPOP3MaxConnectionNum->setValue(s.get_POP3_MaxConnectionNum());
  ckUseSystemDNS->setChecked(s.get_UseSystemDNS());
  edPrimaryDNS->setText(Q(s.get_PrimaryDNS()));
  edSecondDNS->setText(Q(s.get_SecondDNS()));
  edDNSTimeout->setValue(s.get_DNSTimeout());
  ckUseARecord->setChecked(s.get_UseARecordIfNoMX());
  ckSendToNextHost->setChecked(s.get_SendMailToNextHost());
  ckAllowScanVirus->setChecked(s.get_AllowScanVirus());
  edAntiVirusApplication->setText(Q(s.get_AntiVirusApplication()));
  ckAntiVirus_FileDeletedChecking->setChecked(s.get_AntiVirus_FileDeletedChecking());
  ckUseVerifyCode->setChecked(s.get_UseVerifyCode());
  edIdleTimeout->setValue(s.get_Default_IdleTimeout());
  edMaxRecipientsNum->setValue(s.get_MaxRecipientsNum());
  edMessageMaxSize->setValue(BytesToMB(s.get_MessageMaxSize()));
  edSingleAttachmentMaxSize->setValue(BytesToMB(s.get_SingleAttachmentMaxSize()));
  edTotalAttachmentsMaxSize->setValue(BytesToMB(s.get_TotalAttachmentsMaxSize()));
  ckAllowDomainOutPOP3->setChecked(s.get_AllowDomainOutPOP3());
  edDomainOutPOP3MaxConnectionNum->setValue(s.get_DomainOutPOP3MaxConnectionNum());
  edDomainOutPOP3ConnectionTimeout->setValue(s.get_DomainOutPOP3ConnectionTimeout());
  edDomainOutPOP3Interval->setValue(SecondsToMinutes(s.get_DomainOutPOP3Interval()));
  ckAllowUserOutPOP3->setChecked(s.get_AllowUserOutPOP3());
  edUserOutPOP3MaxConnectionNum->setValue(s.get_UserOutPOP3MaxConnectionNum());
  edUserOutPOP3ConnectionTimeout->setValue(s.get_UserOutPOP3ConnectionTimeout());
  edUserOutPOP3Interval->setValue(SecondsToMinutes(s.get_UserOutPOP3Interval()));
  ckAllowArchive->setChecked(s.get_AllowArchive());
  mArchiveTo->setPlainText(MemberToLines(s.get_ArchiveTo()));
  mServerAdmin->setPlainText(MemberToLines(s.get_ServerAdmin()));
  edPostofficeName->setText(Q(s.get_PostofficeName()));
  edPostofficeAdministratorName->setText(Q(s.get_PostofficeAdministratorName()));
  edPostofficeAdministratorEmail->setText(Q(s.get_PostofficeAdministratorEmail()));
  edLoginURL->setText(Q(s.get_LoginURL()));
  mTrustIPAddresses->setPlainText(MemberToLines(s.get_TrustIPAddresses()));
  UpdateGroups();
}

void TfsaGeneral::Store() {
  TServer& s = *ctx_.server;
  s.GetInfo();
  s.put_DefaultDomainName(S(cbDefaultDomainName->currentText()));
  s.put_SMTP_BindAddress(AddressOf(cbSMTPIP));
  s.put_SMTP_Port(edSMTPPort->value());
  s.put_SMTPServiceTimeout(edSMTPTimeout->value());
  s.put_SMTP_MaxConnectionNum(edSMTPMaxConnectionNum->value());
  s.put_UseESMTPAuthentication(ckUseESMTPAuthentication->isChecked());
  s.put_POP3_BindAddress(AddressOf(cbPOP3IP));
  s.put_POP3_Port(edPOP3Port->value());
  s.put_POP3ServiceTimeout(edPOP3Timeout->value());
  s.put_POP3_MaxConnectionNum(edPOP3MaxConnectionNum->value());
  s.put_UseSystemDNS(ckUseSystemDNS->isChecked());
  s.put_PrimaryDNS(S(edPrimaryDNS->text()));
  s.put_SecondDNS(S(edSecondDNS->text()));
  s.put_DNSTimeout(edDNSTimeout->value());
  s.put_UseARecordIfNoMX(ckUseARecord->isChecked());
  s.put_SendMailToNextHost(ckSendToNextHost->isChecked());
  s.put_AllowScanVirus(ckAllowScanVirus->isChecked());
  s.put_AntiVirusApplication(S(edAntiVirusApplication->text()));
  s.put_AntiVirus_FileDeletedChecking(ckAntiVirus_FileDeletedChecking->isChecked());
  s.put_UseVerifyCode(ckUseVerifyCode->isChecked());
  s.put_Default_IdleTimeout(edIdleTimeout->value());
  s.put_MaxRecipientsNum(edMaxRecipientsNum->value());
  s.put_MessageMaxSize(MBToBytes(edMessageMaxSize->value()));
  s.put_SingleAttachmentMaxSize(MBToBytes(edSingleAttachmentMaxSize->value()));
  s.put_TotalAttachmentsMaxSize(MBToBytes(edTotalAttachmentsMaxSize->value()));
  s.put_AllowDomainOutPOP3(ckAllowDomainOutPOP3->isChecked());
  s.put_DomainOutPOP3MaxConnectionNum(edDomainOutPOP3MaxConnectionNum->value());
  s.put_DomainOutPOP3ConnectionTimeout(edDomainOutPOP3ConnectionTimeout->value());
  s.put_DomainOutPOP3Interval(MinutesToSeconds(edDomainOutPOP3Interval->value()));
  s.put_AllowUserOutPOP3(ckAllowUserOutPOP3->isChecked());
  s.put_UserOutPOP3MaxConnectionNum(edUserOutPOP3MaxConnectionNum->value());
  s.put_UserOutPOP3ConnectionTimeout(edUserOutPOP3ConnectionTimeout->value());
  s.put_UserOutPOP3Interval(MinutesToSeconds(edUserOutPOP3Interval->value()));
  s.put_AllowArchive(ckAllowArchive->isChecked());
  s.put_ArchiveTo(LinesToMember(mArchiveTo->toPlainText()));
  s.put_ServerAdmin(LinesToMember(mServerAdmin->toPlainText()));
  s.put_PostofficeName(S(edPostofficeName->text()));
  s.put_PostofficeAdministratorName(S(edPostofficeAdministratorName->text()));
  s.put_PostofficeAdministratorEmail(S(edPostofficeAdministratorEmail->text()));
  s.put_LoginURL(S(edLoginURL->text()));
  s.put_TrustIPAddresses(LinesToMember(mTrustIPAddresses->toPlainText()));
  s.SetInfo();
}

}  // namespace qv::console
