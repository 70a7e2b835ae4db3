<!-- #include file="_common.inc" -->
<%
Dim srv, useCode, message, addr, pw, usr, ok
Set srv = Server.CreateObject("Quorvex.Server")
srv.GetInfo
useCode = srv.UseVerifyCode
message = ""

If IsPost() Then
  addr = Trim(Request.Form("user"))
  pw = Request.Form("password")
  ok = True
  If useCode Then
    If UCase(Trim(Request.Form("code"))) <> CStr(Session("VerifyCode")) Or CStr(Session("VerifyCode")) = "" Then
      message = "验证码错误"
      ok = False
    End If
    Session("VerifyCode") = ""
  End If
  If ok Then
    If InStr(addr, "@") = 0 Then
      message = "用户名必须带有域名!"
      ok = False
    End If
  End If
  If ok Then
    Set usr = Server.CreateObject("Quorvex.User")
    On Error Resume Next
    usr.BindUser addr
    If Err.Number <> 0 Then ok = False
    Err.Clear
    On Error GoTo 0
    If ok Then ok = usr.AllowWeb
    If ok Then ok = usr.Login(pw)
    If ok Then
      Response.Redirect "mailbox.asp?folder=Inbox"
    End If
    message = "用户名或密码错误"
  End If
End If

PageHead "登录"
%>
<form method="post" action="login.asp" class="box" id="login-form">
  <%= CsrfField() %>
  <h2>登录</h2>
  <% If message <> "" Then ShowError message %>
  <label>邮件地址 <input type="text" name="user" id="user" value="<%= H(addr) %>" autocomplete="username"></label>
  <label>密码 <input type="password" name="password" id="password" autocomplete="current-password"></label>
<% If useCode Then %>
  <label>验证码 <input type="text" name="code" id="code" maxlength="8" autocomplete="off"></label>
  <img src="verifycode.asp" alt="验证码" id="codeimg" onclick="this.src='verifycode.asp?'+Date.now()">
<% End If %>
  <p><button type="submit" id="login">登录</button></p>
</form>
<% PageFoot %>
