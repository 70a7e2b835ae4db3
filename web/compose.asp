<!-- #include file="_common.inc" -->
<%
RequireLogin
Dim mailTo, cc, subject, body, folder, msg, src
mailTo = Request.QueryString("to")
subject = ""
body = ""
If Request.QueryString("reply") <> "" Or Request.QueryString("forward") <> "" Then
  Set folder = CurrentUser.Folders.GetFolder(Request.QueryString("folder"))
  If Not folder Is Nothing Then
    src = Request.QueryString("reply")
    If src = "" Then src = Request.QueryString("forward")
    Set msg = folder.Messages.GetMail(src)
    If Not msg Is Nothing Then
      If Request.QueryString("reply") <> "" Then
        mailTo = msg.FromAddress
        If msg.ReplyToAddress <> "" Then mailTo = msg.ReplyToAddress
        subject = msg.Subject
        If LCase(Left(subject, 3)) <> "re:" Then subject = "Re: " & subject
        body = vbCrLf & vbCrLf & "----- 原始邮件 -----" & vbCrLf & "> " & Replace(msg.Text, vbCrLf, vbCrLf & "> ")
      Else
        subject = "Fw: " & msg.Subject
        body = vbCrLf & vbCrLf & "----- 转发邮件 -----" & vbCrLf & "发件人: " & msg.From & vbCrLf & _
               "主题: " & msg.Subject & vbCrLf & vbCrLf & msg.Text
      End If
    End If
  End If
End If
PageHead "写邮件"
%>
<form method="post" action="send.asp" enctype="multipart/form-data" class="box" id="compose-form">
  <%= CsrfField() %>
  <h2>写邮件</h2>
  <label>收件人 <input type="text" name="to" id="to" value="<%= H(mailTo) %>"></label>
  <label>抄送 <input type="text" name="cc" id="cc" value="<%= H(cc) %>"></label>
  <label>主题 <input type="text" name="subject" id="subject" value="<%= H(subject) %>"></label>
  <label>正文 <textarea name="body" id="body" rows="14"><%= H(body) %></textarea></label>
  <label>附件 <input type="file" name="file1" id="file1"></label>
  <label><input type="file" name="file2" id="file2"></label>
  <p><button type="submit" id="send">发送</button></p>
</form>
<% PageFoot %>
